// The catalog pages in Chromium over the benchmark data set (1,200
// requirements with about 2 KiB of text each, 2,000 Security NFRs naming 5
// identifiers each, so about 10,000 link rows): how long a page takes from
// the start of navigation until its rows are drawn, and how long one
// keystroke in its search field takes until the page is drawn again (the
// input handler, then style, layout and the next frame); on the requirement
// database page, whose search asks the server, how long the page takes from
// the list answer's arrival until the list is drawn. Medians of 10. Run on
// demand, never by ./test:
//
//   VESKAPP=build/veskapp node bench/e2e_catalog_pages.mjs [runs=10]
//
// playwright-core comes from tests/e2e (run tests/e2e/run.sh once first).

import { pathToFileURL } from 'node:url';

import { launchBrowser, startServer } from '../tests/e2e/harness.mjs';

const runs = Number(process.argv[2] || 10);

// ---------------------------------------------------------------- data set

// A repeatable sequence, so every run reads the same catalogs.
function sequence(seed) {
  let x = seed >>> 0;
  return () => {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    return x / 2 ** 32;
  };
}

const families = ['AC', 'AT', 'AU', 'CA', 'CM', 'CP', 'IA', 'IR', 'MA', 'MP', 'PE', 'PL', 'PM', 'PS', 'PT', 'RA', 'SA', 'SC', 'SI', 'SR'];
const words = ['access', 'account', 'audit', 'boundary', 'control', 'data', 'encrypt', 'event', 'identity', 'integrity', 'key',
  'log', 'monitor', 'network', 'policy', 'privilege', 'protect', 'record', 'review', 'session', 'system', 'token', 'user'];

function text(next, count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push(words[Math.floor(next() * words.length)]);
  return out.join(' ');
}

// 1,200 requirement identifiers: 60 per family, every fourth an enhancement.
function requirementIDs() {
  const ids = [];
  for (const family of families) {
    for (let i = 1; i <= 60; i++) ids.push(i % 4 === 0 ? `${family}-${i / 4}(${i % 7 + 1})` : `${family}-${i}`);
  }
  return [...new Set(ids)].slice(0, 1200);
}

export function dataSet() {
  const next = sequence(20261216);
  const ids = requirementIDs();
  const requirements = {};
  for (const [n, id] of ids.entries()) {
    requirements[id] = {
      nist: {
        control_id: id,
        type: id.includes('(') ? 'Control Enhancement' : 'Control',
        name: text(next, 4),
        threats: ['Spoofing', 'Tampering'].slice(0, Math.floor(next() * 3)),
        nist_requirements: text(next, 120),
        nist_discussion: text(next, 160),
        // Worked out from the position, so the texts drawn from `next` stay as they were.
        baselines: { low: n % 2 === 0, moderate: n % 3 === 0, high: true, privacy: n % 7 === 0 },
        cia: { confidentiality: n % 2 === 0, integrity: n % 3 === 0, availability: n % 5 === 0, justification: `Rated ${n}` },
      },
    };
  }
  const domains = ['Identity', 'Logging', 'Network', 'Data', 'Crypto', 'Operations', 'Privacy', 'Resilience'];
  const nfrs = {};
  for (let i = 1; i <= 2000; i++) {
    const named = [];
    for (let k = 0; k < 5; k++) named.push(next() < 0.9 ? ids[Math.floor(next() * ids.length)] : `ZZ-${Math.floor(next() * 99)}`);
    nfrs[String(i)] = {
      Summary: `${text(next, 6)} ${i}`,
      ID: String(i),
      'Issue Type': 'Story',
      Domain: domains[i % domains.length],
      Weight: 1 + (i % 5),
      'NIST Mapping': named.join(', '),
      Description: text(next, 40),
      'Additional Details': text(next, 12),
      Implementation: text(next, 20),
    };
  }
  return { requirements, nfrs };
}

// ---------------------------------------------------------------- measuring

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const ms = (v) => `${v.toFixed(0)} ms`;
const figures = (values) => `median ${ms(median(values))} (min ${ms(Math.min(...values))}, max ${ms(Math.max(...values))})`;

// From the start of navigation until `ready` holds in the page, in ms.
async function loadTime(page, url, ready) {
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForFunction(ready, undefined, { polling: 'raf', timeout: 60_000 });
  return page.evaluate(() => performance.now());
}

// One keystroke: the field's new value and its input event, then the frame
// that shows the result (a task after the next animation frame).
function keystroke(page, selector, value) {
  return page.evaluate(([s, v]) => new Promise((done) => {
    const input = document.querySelector(s);
    const start = performance.now();
    input.value = v;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
  }), [selector, value]);
}

// `runs` keystrokes through the values, alternating with the empty field
// (every second one draws the whole list again).
async function keystrokes(page, selector, values) {
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await keystroke(page, selector, i % 2 ? '' : values[(i >> 1) % values.length]));
  await keystroke(page, selector, '');
  return times;
}

const pages = [
  {
    name: 'link page (/security-nfrs/links)',
    url: '/security-nfrs/links',
    ready: () => document.getElementById('status').textContent === 'Loaded linked dataset.' &&
      document.querySelectorAll('#rows tr.row').length > 0,
    search: '#searchInput',
    values: ['a', 'ac-', 'sc-1', 'zz', 'identity 1'],
    loadTarget: 2000,
  },
  {
    name: 'Security NFR list (/security-nfrs)',
    url: '/security-nfrs',
    ready: () => /^Showing /.test(document.getElementById('status').textContent) && document.querySelectorAll('#rows .row').length > 0,
    search: '#searchInput',
    values: ['a', 'log', '12', 'token user', 'zzz'],
  },
  {
    name: 'requirement database page (/requirements)',
    url: '/requirements',
    ready: () => /^Showing /.test(document.getElementById('status').textContent) && document.querySelectorAll('#rows .row').length > 0,
    // Its search asks the server after a pause: measured from the answer instead (answerToList).
    search: null,
  },
  {
    name: 'requirement editor (/requirements/manage)',
    url: '/requirements/manage',
    ready: () => /^Showing /.test(document.getElementById('listStatus').textContent) && document.querySelectorAll('#rows .row').length > 0,
    search: '#searchInput',
    values: ['a', 'ac-', 'sc-1', 'access', 'zzz'],
  },
  {
    name: 'Security NFR editor (/security-nfrs/manage)',
    url: '/security-nfrs/manage',
    ready: () => /^Showing /.test(document.getElementById('listStatus').textContent) && document.querySelectorAll('#rows .row-line').length > 0,
    search: '#searchInput',
    values: ['a', 'network', '12', 'token user', 'zzz'],
  },
];

// The requirement database page: Reset asks for the whole slim catalog
// (1,200 rows); from the moment its answer's bytes are in the page (the
// body read, before it is parsed: parsing is the page's work) until the
// frame after the rows were drawn again.
async function answerToList(context) {
  const page = await context.newPage();
  await page.goto('/requirements');
  await page.locator('#status', { hasText: 'Showing 1200 requirements' }).waitFor({ timeout: 60_000 });
  const times = [];
  for (let i = 0; i < runs; i++) {
    times.push(await page.evaluate(() => new Promise((done) => {
      const original = window.fetch;
      let arrived = 0;
      window.fetch = async (...args) => {
        const response = await original(...args);
        if (String(args[0]).startsWith('/requirements/data?slim=1')) {
          response.json = async () => {
            const bytes = await response.text();
            arrived = performance.now();
            return JSON.parse(bytes);
          };
        }
        return response;
      };
      const seen = new MutationObserver(() => {
        seen.disconnect();
        requestAnimationFrame(() => setTimeout(() => {
          window.fetch = original;
          done(performance.now() - arrived);
        }, 0));
      });
      seen.observe(document.getElementById('rows'), { childList: true });
      document.getElementById('clearBtn').click();
    })));
  }
  await page.close();
  return times;
}

async function main() {
  const server = await startServer();
  const browser = await launchBrowser({ baseURL: server.baseURL, viewport: { width: 1440, height: 900 } });
  try {
    const { requirements, nfrs } = dataSet();
    for (const [path, body] of [['/requirements/import', requirements], ['/security-nfrs/import', nfrs]]) {
      const res = await fetch(server.url(path), { method: 'POST', body: JSON.stringify(body) });
      if (res.status !== 200) throw new Error(`${path}: ${res.status} ${await res.text()}`);
    }
    const linkRows = (await (await fetch(server.url('/security-nfrs/links/data'))).json()).length;
    console.log(`data set: ${Object.keys(requirements).length} requirements, ${Object.keys(nfrs).length} Security NFRs, ${linkRows} link rows`);
    console.log(`load average before: ${(await import('node:os')).loadavg().map((v) => v.toFixed(1)).join(' ')}`);

    for (const spec of pages) {
      const loads = [];
      let typed = [];
      for (let i = 0; i < runs; i++) {
        const page = await browser.context.newPage();
        loads.push(await loadTime(page, spec.url, spec.ready));
        if (i === 0 && spec.search) typed = await keystrokes(page, spec.search, spec.values);
        await page.close();
      }
      console.log(`${spec.name}: load to rows drawn ${figures(loads)}` + (spec.search ? `; keystroke to drawn ${figures(typed)}` : ''));
    }
    console.log(`requirement database page: list answer to rows drawn ${figures(await answerToList(browser.context))}`);
    console.log(`load average after: ${(await import('node:os')).loadavg().map((v) => v.toFixed(1)).join(' ')}`);
  } finally {
    await browser.close();
    await server.stop();
  }
}

// Run as a script, not when another script imports the data set.
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) await main();
