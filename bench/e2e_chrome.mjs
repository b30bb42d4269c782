// What the shared chrome costs a page load: GET "/reports" in Chromium over
// the catalog pages' benchmark data set (bench/e2e_catalog_pages.mjs: 1,200
// requirements, 2,000 Security NFRs naming 5 identifiers each, about 10,000
// link rows), everything in scope and 300 exceptions (100 of them partial), once
// as served and once with both inserts cut from the
// answer. Both variants pass the same request interception, so they differ
// only in the chrome. Each load is a fresh tab; the two variants alternate,
// after two warm-up loads each.
//
//   VESKAPP=build/veskapp node bench/e2e_chrome.mjs [loads=10]
//
// (and with "backdrops", the two animated backdrops: see below)
//
// Figures: the load event (navigation start to the end of the load event),
// the frame after it (navigation start to the second animation frame after
// the load, so the layout and paint of the rebuilt page are in), and the
// renderer main thread's CPU time for the whole load (less sensitive to a
// loaded machine than the wall-clock figures).
import { launchBrowser, startServer } from '../tests/e2e/harness.mjs';
import { dataSet } from './e2e_catalog_pages.mjs';

const loads = Number(process.argv[2] || 10);

function exerciseQuery() {
  const params = new URLSearchParams();
  for (let i = 1; i <= 300; i += 1) params.append('key', String(i));
  for (let i = 1; i <= 100; i += 1) params.append('partial', String(i));
  return params.toString();
}

function withoutInserts(html) {
  const headFrom = html.indexOf('<style id="global-theme-style">');
  const headTo = html.indexOf('</head>');
  let out = html.slice(0, headFrom) + html.slice(headTo);
  const bodyFrom = out.indexOf('<style id="global-side-nav-style">');
  const bodyTo = out.lastIndexOf('</body>');
  out = out.slice(0, bodyFrom) + out.slice(bodyTo);
  if (headFrom < 0 || bodyFrom < 0 || out.includes('global-')) throw new Error('the inserts were not found whole');
  return out;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function loadOnce(context, path, edit) {
  const page = await context.newPage();
  await page.route('**/*', async (route) => {
    if (route.request().resourceType() !== 'document') return route.continue();
    const response = await route.fetch();
    const body = await response.text();
    return route.fulfill({ response, body: edit ? edit(body) : body });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(path, { waitUntil: 'load' });
  const timing = await page.evaluate(() => new Promise((done) => {
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      done({ load: nav.loadEventEnd - nav.startTime, frame: performance.now() - nav.startTime });
    }));
  }));
  const { metrics } = await cdp.send('Performance.getMetrics');
  timing.cpu = 1000 * metrics.find((m) => m.name === 'ThreadTime').value;
  const shell = await page.evaluate(() => document.getElementById('globalShell') !== null);
  if (shell === Boolean(edit)) throw new Error('the variant did not load as meant');
  await page.close();
  return timing;
}

// --- backdrops ---------------------------------------------------------------
//
//   VESKAPP=build/veskapp node bench/e2e_chrome.mjs backdrops [seconds=10]
//
// What each animated backdrop costs the page's main thread while it runs:
// "/exceptions" at 1280x800 opened with the theme saved, so the engine starts
// at load; an init script times every animation-frame and timer callback of
// the page for `seconds`, and marks those that drew (the cycles skip the
// browser frames that come sooner than their 30 a second). Also the renderer
// main thread's CPU time over the same stretch, which includes rasterising
// what the callbacks drew.

function timeCallbacks() {
  const times = [];
  let drew = false;
  window.__backdropTimes = times;
  const draws = ['fillText', 'clearRect'];
  for (const name of draws) {
    const original = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      drew = true;
      return original.apply(this, args);
    };
  }
  const timed = (fn) => (...args) => {
    drew = false;
    const from = performance.now();
    fn(...args);
    times.push({ ms: performance.now() - from, drew });
  };
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => raf(timed(fn));
  const setI = window.setInterval.bind(window);
  window.setInterval = (fn, ms, ...rest) => setI(timed(fn), ms, ...rest);
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

async function benchBackdrops(seconds) {
  const server = await startServer();
  const browser = await launchBrowser({ baseURL: server.baseURL, viewport: { width: 1280, height: 800 } });
  try {
    for (const [theme, global, target] of [['matrix', 'VeskRain', 8], ['tron', 'VeskCycles', 4]]) {
      const page = await browser.context.newPage();
      await page.addInitScript((name) => localStorage.setItem('vesk-theme', name), theme);
      await page.addInitScript(timeCallbacks);
      const cdp = await browser.context.newCDPSession(page);
      await cdp.send('Performance.enable');
      await page.goto('/exceptions', { waitUntil: 'load' });
      await page.waitForFunction((name) => !!window[name], global);
      await page.waitForTimeout(1000);
      await page.evaluate(() => { window.__backdropTimes.length = 0; });
      const threadTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value;
      const cpuFrom = await threadTime();
      await page.waitForTimeout(seconds * 1000);
      const cpu = (await threadTime()) - cpuFrom;
      const times = await page.evaluate(() => window.__backdropTimes.slice());
      const drawn = times.filter((t) => t.drew).map((t) => t.ms);
      const all = times.map((t) => t.ms);
      console.log(`${theme}: ${all.length} callbacks in ${seconds} s, ${drawn.length} drew; `
        + `drawing callbacks median ${median(drawn).toFixed(2)} ms, p95 ${percentile(drawn, 95).toFixed(2)} ms `
        + `(target: median under ${target} ms); all callbacks median ${median(all).toFixed(2)} ms; `
        + `main thread CPU ${(1000 * cpu / seconds).toFixed(0)} ms per second`);
      await page.close();
    }
  } finally {
    await browser.close();
    await server.stop();
  }
}

if (process.argv[2] === 'backdrops') {
  await benchBackdrops(Number(process.argv[3] || 10));
  process.exit(0);
}

const server = await startServer();
const browser = await launchBrowser({ baseURL: server.baseURL });
try {
  const { requirements, nfrs } = dataSet();
  for (const [path, catalog] of [['/requirements/import', requirements], ['/security-nfrs/import', nfrs]]) {
    const res = await fetch(server.url(path), { method: 'POST', body: JSON.stringify(catalog) });
    if (res.status !== 200) throw new Error(`${path}: ${res.status} ${await res.text()}`);
    console.log(`${path}: ${await res.text()}`);
  }
  const path = `/reports?${exerciseQuery()}`;
  const served = await (await fetch(server.url(path))).text();
  console.log(`page: ${served.length} bytes served, ${withoutInserts(served).length} without the inserts`);

  const variants = { with: null, without: withoutInserts };
  const figures = { with: { load: [], frame: [], cpu: [] }, without: { load: [], frame: [], cpu: [] } };
  for (const name of ['with', 'without', 'with', 'without']) await loadOnce(browser.context, path, variants[name]);
  for (let i = 0; i < loads; i += 1) {
    for (const name of i % 2 ? ['without', 'with'] : ['with', 'without']) {
      const t = await loadOnce(browser.context, path, variants[name]);
      for (const what of ['load', 'frame', 'cpu']) figures[name][what].push(t[what]);
    }
  }
  const row = (what) => {
    const w = median(figures.with[what]);
    const wo = median(figures.without[what]);
    return `${what.padEnd(6)} with ${w.toFixed(1)} ms, without ${wo.toFixed(1)} ms, chrome adds ${(w - wo).toFixed(1)} ms`;
  };
  console.log(`medians of ${loads} loads each:`);
  console.log(row('load'));
  console.log(row('frame'));
  console.log(row('cpu'));
} finally {
  await browser.close();
  await server.stop();
}
