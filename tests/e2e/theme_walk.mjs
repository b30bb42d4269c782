// The walk of every page under one theme, with data loaded so that its
// tables and cards show: each visible text readable against what stands
// behind it, each pressed button visibly pressed, each form control named
// for the record it acts on, the keyboard able to reach what a click opens,
// axe-core's WCAG 2.2 A and AA rules met, each kind of control showing its
// focus, the keyboard's way past the chrome, and nothing cut or pushed
// sideways when the window is zoomed to 640 or 320 CSS px. The data is the
// example data set of examples/. Each theme's walk is a test file of its
// own, so that the four run side by side.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { openServerAndBrowser, repoRoot } from './harness.mjs';
import { auditPage, axeFaults, focusFaults, overflowFaults, skipLinkFaults } from './page_audit.mjs';

// The window as the walk sees it: 1280 by 800, and the same window zoomed
// to 200% and to 400% (the side navigation collapsed there, as a user on so
// narrow a window has it).
export const wide = { width: 1280, height: 800 };
export const zoomed = { width: 640, height: 400 };
export const narrow = { width: 320, height: 400 };

async function importFile(server, route, path) {
  const form = new FormData();
  form.append('file', new Blob([await readFile(path)], { type: 'application/json' }), 'catalog.json');
  const res = await fetch(server.url(route), { method: 'POST', body: form });
  const text = await res.text();
  assert.equal(res.status, 200, `${route}: ${text}`);
  return JSON.parse(text);
}

// A server holding the example data and a browser at the wide window, for
// the tests of the file that calls it. Reduced motion stills the backdrops
// and the transitions, so that two pictures of a control differ only by
// what focus changed. `exercise` is the query of the exercise the exercise
// pages show: most of the catalog in scope, two exceptions of it, one of
// them partial.
export function openExampleData() {
  const opened = openServerAndBrowser({ viewport: wide, reducedMotion: 'reduce' }, { ready: loadData });
  opened.exercise = '';
  async function loadData() {
    await importFile(opened.server, '/requirements/import', `${repoRoot}/examples/nist_requirements.json`);
    await importFile(opened.server, '/security-nfrs/import', `${repoRoot}/examples/security_nfrs.json`);
    const res = await fetch(opened.server.url('/security-nfrs/links/data'));
    assert.equal(res.status, 200);
    // NFRs with linked requirements, so that the requirement cards show.
    const linked = [...new Set((await res.json()).filter((row) => row.matched).map((row) => row.nfr_key))];
    assert.ok(linked.length >= 2, `the data set links too few NFRs: ${linked.length}`);
    const params = new URLSearchParams();
    for (const key of linked) params.append('scope', key);
    params.append('key', linked[0]);
    params.append('key', linked[1]);
    params.append('partial', linked[1]);
    opened.exercise = params.toString();
  }
  return opened;
}

async function firstKeys(server) {
  const nfrs = await (await fetch(server.url('/security-nfrs/data'))).json();
  const requirements = await (await fetch(server.url('/requirements/data?slim=1'))).json();
  return { nfr: nfrs[0].key, requirement: requirements[0].id };
}

// Every page that the bar and the help page link to, and the detail pages.
// A page with steps lists what to do to reach each state worth looking at.
async function walk({ server, exercise }) {
  const { nfr, requirement } = await firstKeys(server);
  return [
    // An address with an exercise opens on the exceptions step.
    ['/exceptions?' + exercise, [
      ['exceptions step', async () => {}],
      ['scope step', (page) => page.click('#scopeStepBtn')],
      ['an NFR viewed', (page) => page.locator('#nfrList .nfr-row .row-text').first().click()],
    ]],
    ['/exceptions/detail?' + exercise],
    ['/reports?' + exercise],
    ['/reports/dora?' + exercise],
    // After the exceptions page in the same tab: the second download shows.
    ['/reports/exceptions-workbook'],
    ['/requirements'],
    ['/requirements/manage'],
    [`/requirements/detail/${encodeURIComponent(requirement)}`],
    ['/security-nfrs'],
    ['/security-nfrs/manage'],
    [`/security-nfrs/detail/${encodeURIComponent(nfr)}`],
    ['/security-nfrs/links', [
      ['by NFR', async () => {}],
      ['unlinked requirements', (page) => page.click('#unlinkedBtn')],
    ]],
    ['/jira/json'],
    ['/jira/reports'],
    ['/JSON_view'],
    ['/help'],
    ['/utilities'],
    ['/appearance'],
    ['/changelog'],
    ['/docs'],
    ['/knowledge/runtime'],
    ['/knowledge/faq'],
    ['/knowledge/jira'],
  ];
}

// The page's own requests in flight (those of its workers too), as the
// test sees them: each one's address and when the last one began or ended.
function watchRequests(page) {
  const open = new Set();
  const seen = { open, changed: Date.now() };
  const begun = (request) => {
    if (!/^https?:/.test(request.url())) return;
    open.add(request);
    seen.changed = Date.now();
  };
  const ended = (request) => {
    if (open.delete(request)) seen.changed = Date.now();
  };
  page.on('request', begun);
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  return seen;
}

// A page's requests come to rest: on a machine loaded by the other test
// files a page may take longer than Playwright's 30 s default. Playwright's
// own network-idle state once never came in 120 s on a page's first load
// (in CI, not seen again in dozens of runs here): when it is slow to come,
// the requests the test has seen decide, and a wait that runs out names the
// page and the requests still open.
async function networkIdle(page, at, requests) {
  const until = Date.now() + 120_000;
  for (;;) {
    try {
      await page.waitForLoadState('networkidle', { timeout: 15_000 });
      return;
    } catch (e) {
      if (e.name !== 'TimeoutError') throw e;
      if (requests.open.size === 0 && Date.now() - requests.changed >= 500) return;
      if (Date.now() >= until) {
        const open = [...requests.open].map((request) => request.url()).join(', ');
        e.message = `${at}: ${e.message}; requests still open: ${open || 'none'}`;
        throw e;
      }
    }
  }
}

// Two frames: what a resize or a class change moves is laid out and drawn.
const settle = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

// The test of the walk under `theme`, in the calling file.
export function walkTheme(theme) {
  const e2e = openExampleData();
  test(`every page under the ${theme} theme is readable, passes axe-core, shows its focus and fits a zoomed window`, async () => {
    const page = await e2e.browser.context.newPage();
    const requests = watchRequests(page);
    await page.addInitScript((name) => window.localStorage.setItem('vesk-theme', name), theme);
    const found = {};
    const note = (where, faults) => {
      if (faults.length) found[where] = [...(found[where] ?? []), ...faults];
    };
    // Each kind of control's focus is looked at once in the walk.
    const seen = [];
    try {
      for (const [path, states = [['', async () => {}]]] of await walk(e2e)) {
        await page.setViewportSize(wide);
        const res = await page.goto(path);
        assert.equal(res.status(), 200, path);
        // The knowledge documents are plain text, drawn by the browser itself.
        if (!res.headers()['content-type'].startsWith('text/html')) continue;
        await networkIdle(page, path, requests);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme ?? 'dark'), theme, path);
        const name = path.split('?')[0];
        note(name, await skipLinkFaults(page));
        for (const [state, reach] of states) {
          const at = `${name}${state ? ` (${state})` : ''}`;
          await page.setViewportSize(wide);
          await reach(page);
          await networkIdle(page, at, requests);
          note(at, [...await auditPage(page), ...await axeFaults(page), ...await focusFaults(page, seen)]);
          await page.setViewportSize(zoomed);
          await settle(page);
          // Colours do not change with the window's width: the wide window's
          // run and the page audit have judged every text's contrast.
          note(`${at} at 640 px`, [...await axeFaults(page, { off: ['color-contrast'] }), ...await overflowFaults(page)]);
          await page.setViewportSize(narrow);
          await page.evaluate(() => document.getElementById('globalShell')?.classList.add('nav-collapsed'));
          await page.waitForFunction(() => !document.getElementById('globalShell') ||
            getComputedStyle(document.querySelector('.global-content')).marginLeft === '0px');
          await settle(page);
          note(`${at} at 320 px`, await overflowFaults(page));
          await page.evaluate(() => document.getElementById('globalShell')?.classList.remove('nav-collapsed'));
        }
      }
    } finally {
      await page.close();
    }
    assert.deepEqual(found, {});
  });
}
