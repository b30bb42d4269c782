// The exceptions page and the exception detail page in Chromium over a
// catalog of realistic size, on the browser-test harness (a real veskapp on
// loopback, Debian chromium):
//   node bench/e2e_exceptions.mjs [runs=7] [--detail-only | --sizes-only | --actions [--1x]]
// Needs a built veskapp ($VESKAPP or build/veskapp) and tests/e2e's
// node_modules (tests/e2e/run.sh installs them). Prints medians.
//
// The data set is made here: 1,200 requirements with about 2 KiB of text,
// 2,000 Security NFRs naming 5 requirements each (10,000 links), an
// exercise of 1,900 NFRs in scope and 300 exceptions, 100 of them partial.
// Times are taken inside the page (performance.now), up to the frame after
// the change, so the driver's own round trips are not counted. The detail
// page is opened 5 times for the same exercise.
//
// Last, the exceptions page's load and a tick over the standard data and
// over ten times as much (12,000 requirements, 20,000 Security NFRs, 3,000
// exceptions of which 1,000 partial), each beside its floor measured in the
// same page: for the load, the three catalog answers fetched and parsed; for
// the tick, a bare frame (an animation frame round with nothing changed),
// and beside it that frame plus the two writes every change must make (the
// address and the tab's stored exercise), timed alone.
//
// --actions times the actions that used to hold the page, at 1x and 10x:
// each one's time and the longest task the page ran meanwhile (a
// PerformanceObserver of long tasks, which reports tasks of 50 ms or more),
// beside its floor in the same page: opening /exceptions, the same with 50
// exceptions in the address, "Select All" on the exceptions step, a scope
// tick and an exception tick (floor: a bare frame), the exception detail
// page with 50 exceptions, the link page and its "Rebuild & Reload" (floor:
// the page's catalog answers fetched and parsed; for the rebuild, the POST
// and the link rows' answer).
import { launchBrowser, startServer } from '../tests/e2e/harness.mjs';

const runs = Number(process.argv[2] || 7);
const detailOnly = process.argv.includes('--detail-only');
const sizesOnly = process.argv.includes('--sizes-only');
const actionsOnly = process.argv.includes('--actions');
const detailRuns = 5;
const detailBoundMs = 2500;
const families = ['AC', 'AU', 'CA', 'CM', 'CP', 'IA', 'IR', 'MA', 'MP', 'PE', 'PL', 'PM', 'PS', 'RA', 'SA', 'SC', 'SI', 'SR', 'AT', 'PT'];
const threats = ['Spoofing', 'Tampering', 'Repudiation', 'Information Disclosure', 'Denial of Service', 'Elevation of Privilege'];
const domains = ['Identity', 'Logging', 'Network', 'Data', 'Application', 'Cloud', 'Endpoint', 'Supplier'];
const prose = 'The organization employs <automated> mechanisms & "reviews" them, defines the frequency, and ' +
  'documents the results; the système records each change.\n';

function text(bytes, seed) {
  let out = `Requirement ${seed}: `;
  while (out.length < bytes) out += prose;
  return out.slice(0, bytes);
}

// `scale` times the standard catalog: 60 requirements in each family per unit.
function requirementIDs(scale = 1) {
  const ids = [];
  for (const family of families) for (let n = 1; n <= 60 * scale; n += 1) ids.push(`${family}-${n}`);
  return ids;
}

function requirementsFile(ids) {
  const file = {};
  ids.forEach((id, i) => {
    file[id] = {
      nist: {
        control_id: id,
        type: 'Control',
        name: `Requirement name ${id}`,
        threats: [threats[i % 6], threats[(i + 2) % 6]],
        cia: { confidentiality: i % 2 === 0, integrity: i % 3 === 0, availability: i % 5 === 0, justification: '' },
        nist_requirements: text(2048, id),
      },
      appendix: null,
    };
  });
  return file;
}

function nfr(i, ids) {
  const mapping = [];
  for (let j = 0; j < 5; j += 1) mapping.push(ids[(i * 7 + j * 131) % ids.length]);
  return {
    Summary: `Security NFR ${i}: the system protects what it holds & <logs> access`,
    ID: String(i + 1),
    Domain: domains[i % domains.length],
    Weight: (i % 5) + 1,
    'NIST Mapping': mapping.join(', '),
    Description: `Description of NFR ${i}. `.repeat(8),
    Implementation: 'Implemented by the platform team.',
  };
}

function nfrsFile(count, ids) {
  const file = {};
  for (let i = 0; i < count; i += 1) file[`NFR-${i + 1}`] = nfr(i, ids);
  return file;
}

async function post(server, path, value) {
  const res = await fetch(server.url(path), { method: 'POST', body: JSON.stringify(value) });
  if (res.status !== 200) throw new Error(`${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// All but the first 100 of every 2,000 in scope, 300 exceptions of every
// 2,000, a third of them partial.
function exerciseParams(count) {
  const scale = count / 2000;
  const skipped = 100 * scale;
  const params = new URLSearchParams();
  for (let i = skipped; i < count; i += 1) params.append('scope', `NFR-${i + 1}`);
  for (let i = 0; i < 300 * scale; i += 1) params.append('key', `NFR-${skipped + i * 5 + 1}`);
  for (let i = 0; i < 100 * scale; i += 1) params.append('partial', `NFR-${skipped + i * 15 + 1}`);
  return params;
}

function exerciseAddress(count) {
  return `/exceptions?${exerciseParams(count)}`;
}

// The detail page's own order: the keys, the partial keys, then the scope.
function detailAddress(count) {
  const params = exerciseParams(count);
  const ordered = new URLSearchParams();
  for (const name of ['key', 'partial', 'scope']) for (const value of params.getAll(name)) ordered.append(name, value);
  return `/exceptions/detail?${ordered}`;
}

// Records the frame after the detail page drew its figures (the status card
// reads "Loaded ...", set in the same task as the NFR cards).
const detailInitScript = () => {
  const observer = new MutationObserver(() => {
    const summary = document.getElementById('summary');
    if (!summary || !summary.textContent.includes('Loaded ')) return;
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => { window.__detailDrawnAt = performance.now(); }, 0));
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
};

// Navigation start to the frame after every card and figure is drawn.
async function detailLoad(context, address) {
  const page = await context.newPage();
  await page.addInitScript(detailInitScript);
  await page.goto(address);
  await page.waitForFunction(() => window.__detailDrawnAt !== undefined, null, { timeout: 60_000 });
  const got = await page.evaluate(() => ({
    at: window.__detailDrawnAt,
    cards: document.querySelectorAll('#detailList > article').length,
    requirements: document.querySelectorAll('#detailList .requirement-card').length,
    status: document.querySelector('#summary > article:last-child').textContent,
  }));
  // The floor under any page on these endpoints: the three catalog answers
  // fetched and parsed at once, in the loaded page.
  got.fetchOnly = await page.evaluate(async () => {
    const start = performance.now();
    await Promise.all(DETAIL_ROUTES.map((route) => fetch(route).then((r) => r.json())));
    return performance.now() - start;
  });
  await page.close();
  return got;
}

// Records when the page first writes its address after loading.
const initScript = () => {
  const replace = history.replaceState.bind(history);
  history.replaceState = (...args) => {
    if (window.__addressWrittenAt === undefined) window.__addressWrittenAt = performance.now();
    return replace(...args);
  };
};

// The page at `address`, loaded; `load` is navigation start to the first
// address write. With `plain`, cards are drawn in full (content-visibility off).
async function openPage(context, address, { route, plain } = {}) {
  const page = await context.newPage();
  await page.addInitScript(initScript);
  if (route) await page.route('**/security-nfrs/data', route);
  // Ten times the data takes longer than the driver's default wait on a loaded machine.
  await page.goto(address, { timeout: 300_000 });
  await page.waitForFunction(() => window.__addressWrittenAt !== undefined, null, { timeout: 300_000 });
  if (plain) await page.addStyleTag({ content: '* { content-visibility: visible !important; }' });
  const load = await page.evaluate(() => window.__addressWrittenAt);
  return { page, load };
}

async function searchKeystroke(page, i) {
  return page.evaluate(async (needle) => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    const input = document.getElementById('searchInput');
    const start = performance.now();
    input.value = needle;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();
    return performance.now() - start;
  }, i % 2 === 0 ? 'NFR 1' : 'NFR');
}

// An animation frame round with nothing changed: the floor under a tick.
async function bareFrame(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    await frame();
    const start = performance.now();
    await frame();
    return performance.now() - start;
  });
}

// The two writes the page makes after every change, alone: its own address
// put back unchanged, and the same query stored again for the tab. At ten
// times the data the address is some 350 KB, and these writes take more
// than a frame by themselves.
async function addressWrites(page) {
  return page.evaluate(() => {
    const query = window.location.search.slice(1);
    const start = performance.now();
    window.history.replaceState(window.history.state, "", window.location.pathname + "?" + query);
    window.sessionStorage.setItem(EXERCISE_SESSION_KEY, query);
    return performance.now() - start;
  });
}

// The three catalog answers fetched and parsed at once in the loaded page:
// the floor under its load.
async function catalogFetches(page) {
  return page.evaluate(async () => {
    const start = performance.now();
    await Promise.all(CATALOG_ROUTES.map((route) => fetch(route).then((r) => r.json())));
    return performance.now() - start;
  });
}

// The page's load and a tick at `scale` times the standard data, each
// beside its floor in the same page; a fresh server holds the data.
async function loadAndTick(scale) {
  const server = await startServer();
  const { context, close } = await launchBrowser({ baseURL: server.baseURL });
  try {
    const ids = requirementIDs(scale);
    const count = 2000 * scale;
    await post(server, '/requirements/import', requirementsFile(ids));
    await post(server, '/security-nfrs/import', nfrsFile(count, ids));
    const address = exerciseAddress(count);
    const got = { load: [], fetches: [], tick: [], frame: [], writes: [] };
    // One load first, so the server's catalogs are read once before timing.
    (await openPage(context, address)).page.close();
    for (let run = 0; run < runs; run += 1) {
      const { page, load } = await openPage(context, address);
      got.load.push(load);
      got.frame.push(await bareFrame(page));
      // On and off again, so every run starts from the same exceptions.
      got.tick.push(await tickException(page));
      got.tick.push(await tickException(page));
      got.frame.push(await bareFrame(page));
      got.writes.push(await addressWrites(page));
      got.fetches.push(await catalogFetches(page));
      await page.close();
    }
    return { scale, ids: ids.length, count, ...got };
  } finally {
    await close();
    await server.stop();
  }
}

async function sizes() {
  const ms = (values) => `${median(values).toFixed(0)} ms (${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)})`;
  console.log(`exceptions page, load and tick beside their floors, ${runs} runs (two ticks and two bare frames a run):`);
  for (const scale of [1, 10]) {
    const got = await loadAndTick(scale);
    const exceptions = 300 * scale;
    console.log(`  ${scale}x: ${got.ids} requirements, ${got.count} Security NFRs, ${exceptions} exceptions`);
    console.log(`    load -> list drawn and address written: ${ms(got.load)}; the three catalog answers fetched and parsed: ` +
      `${ms(got.fetches)}; ratio ${(median(got.load) / median(got.fetches)).toFixed(2)} (target 2)`);
    console.log(`    tick -> panel and address: ${ms(got.tick)}; a bare frame: ${ms(got.frame)}; ` +
      `ratio ${(median(got.tick) / median(got.frame)).toFixed(2)} (target 2)`);
    const floor = median(got.frame) + median(got.writes);
    console.log(`    the address and the tab's exercise written alone: ${ms(got.writes)}; a tick against a bare frame ` +
      `and those writes (${floor.toFixed(0)} ms): ratio ${(median(got.tick) / floor).toFixed(2)}`);
  }
}

async function tickException(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    const box = document.querySelector('#nfrList .nfr-row input.tick');
    const start = performance.now();
    box.click();
    await frame();
    return performance.now() - start;
  });
}

// The whole panel of 300 exception cards drawn anew, as at load.
async function drawPanel(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    drawn.cardsByKey = new Map();
    els.selectedList.replaceChildren();
    await frame();
    const start = performance.now();
    renderExceptionPanel();
    await frame();
    return performance.now() - start;
  });
}

async function exportAndImport(page) {
  const [download, exportTime] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate(async () => {
      const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
      const start = performance.now();
      document.getElementById('exportScopeBtn').click();
      await frame();
      return performance.now() - start;
    }),
  ]);
  let fileText = '';
  for await (const chunk of await download.createReadStream()) fileText += chunk;
  const importTime = await page.evaluate(async ({ name, content }) => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    const status = document.getElementById('status');
    status.textContent = '';
    const files = new DataTransfer();
    files.items.add(new File([content], name, { type: 'application/json' }));
    const input = document.getElementById('importScopeFile');
    const start = performance.now();
    input.files = files.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    while (!status.textContent.startsWith('Scope imported')) {
      if (status.textContent.startsWith('Scope not imported')) throw new Error(status.textContent);
      await new Promise((done) => setTimeout(done, 1));
    }
    await frame();
    return performance.now() - start;
  }, { name: download.suggestedFilename(), content: fileText });
  return { exportTime, importTime, bytes: Buffer.byteLength(fileText) };
}

// ---- --actions ----

// Every long task of the page, from its start.
const taskInitScript = () => {
  window.__tasks = [];
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__tasks.push([entry.startTime, entry.duration]);
    }).observe({ type: 'longtask', buffered: true });
  } catch (e) {
    window.__tasks = null;
  }
};

// The longest task that began in [from, to] (0 when none reached 50 ms);
// read after a pause, since long tasks are reported late.
async function longestTask(page, from, to) {
  await page.waitForTimeout(100);
  return page.evaluate(([a, b]) => {
    let longest = 0;
    for (const [start, duration] of window.__tasks || []) if (start >= a && start <= b) longest = Math.max(longest, duration);
    return longest;
  }, [from, to]);
}

const frameSource = 'const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));';

// Opens `address` and waits for `ready` (a page expression) to hold; the
// time is navigation start to the frame after it held.
async function openTimed(context, address, ready) {
  const page = await context.newPage();
  await page.addInitScript(taskInitScript);
  await page.addInitScript(`(() => {
    ${frameSource}
    const poll = () => {
      let ok = false;
      try { ok = Boolean(${ready}); } catch (e) { ok = false; }
      if (ok) { frame().then(() => { window.__readyAt = performance.now(); }); return; }
      setTimeout(poll, 5);
    };
    poll();
  })()`);
  await page.goto(address, { timeout: 300_000 });
  await page.waitForFunction(() => window.__readyAt !== undefined, null, { timeout: 300_000, polling: 50 });
  const at = await page.evaluate(() => window.__readyAt);
  return { page, time: at, task: await longestTask(page, 0, at) };
}

// The page's catalog answers fetched and parsed in the loaded page, and the
// longest task meanwhile.
async function fetchFloor(page, routes, method = []) {
  const [from, to] = await page.evaluate(async ([list, posts]) => {
    const start = performance.now();
    for (const route of posts) await fetch(route, { method: 'POST' });
    await Promise.all(list.map((route) => fetch(route).then((r) => r.json())));
    return [start, performance.now()];
  }, [routes, method]);
  return { time: to - from, task: await longestTask(page, from, to) };
}

async function bareFrameTimed(page) {
  const [from, to] = await page.evaluate(async () => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    await frame();
    const start = performance.now();
    await frame();
    return [start, performance.now()];
  });
  return { time: to - from, task: await longestTask(page, from, to) };
}

// Runs `act` (a page function source) and waits for `done` (a page
// expression) and then a frame; the longest task counts until the page has
// also written its address (pages that defer that write say when).
async function actTimed(page, act, done) {
  const [from, to, written] = await page.evaluate(async ([actSource, doneSource]) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const start = performance.now();
    await (0, eval)(actSource)();
    while (!(0, eval)(doneSource)) await new Promise((resolve) => setTimeout(resolve, 1));
    await frame();
    const end = performance.now();
    if (typeof exerciseWritten === 'function') await exerciseWritten();
    return [start, end, performance.now()];
  }, [act, done]);
  return { time: to - from, task: await longestTask(page, from, written) };
}

function fiftyExceptions(count) {
  const params = new URLSearchParams();
  for (let i = 0; i < 50; i += 1) params.append('key', `NFR-${Math.floor((i * count) / 50) + 1}`);
  return params;
}

async function actionsAt(scale, rounds) {
  const server = await startServer();
  const { context, close } = await launchBrowser({ baseURL: server.baseURL });
  const ids = requirementIDs(scale);
  const count = 2000 * scale;
  await post(server, '/requirements/import', requirementsFile(ids));
  await post(server, '/security-nfrs/import', nfrsFile(count, ids));
  const got = {};
  const add = (name, value) => {
    if (!got[name]) got[name] = { time: [], task: [] };
    got[name].time.push(value.time);
    got[name].task.push(value.task);
  };
  const exceptionsReady = 'state.dataLoaded && document.querySelector("#nfrList .nfr-row")';
  const fifty = fiftyExceptions(count);
  const catalogs = ['/security-nfrs/data', '/security-nfrs/links/data', '/requirements/data'];
  try {
    // Once first, so that the server has read its catalogs before timing.
    (await openTimed(context, '/exceptions', exceptionsReady)).page.close();
    for (let round = 0; round < rounds; round += 1) {
      let opened = await openTimed(context, '/exceptions', exceptionsReady);
      add('open /exceptions', opened);
      add('floor: catalogs', await fetchFloor(opened.page, catalogs));
      add('floor: bare frame', await bareFrameTimed(opened.page));
      add('scope tick', await actTimed(opened.page, `() => document.querySelector('#nfrList .nfr-row input.tick').click()`, 'true'));
      add('scope tick', await actTimed(opened.page, `() => document.querySelector('#nfrList .nfr-row input.tick').click()`, 'true'));
      await opened.page.close();

      // The same floors in a fresh tab, as a page that has just opened
      // reads them (its heap not yet grown): the floor under a load's tasks.
      const fresh = await context.newPage();
      await fresh.addInitScript(taskInitScript);
      await fresh.goto('/health');
      add('floor: catalogs, fresh tab', await fetchFloor(fresh, catalogs));
      await fresh.close();

      opened = await openTimed(context, `/exceptions?${fifty}`, exceptionsReady);
      add('/exceptions with 50 exceptions', opened);
      add('exception tick', await actTimed(opened.page, `() => document.querySelector('#nfrList .nfr-row input.tick').click()`, 'true'));
      add('exception tick', await actTimed(opened.page, `() => document.querySelector('#nfrList .nfr-row input.tick').click()`, 'true'));
      add('Select All, exceptions step', await actTimed(opened.page, `() => document.getElementById('selectFilteredBtn').click()`,
        `document.getElementById('selectedCount').textContent === '${count} selected'`));
      await opened.page.close();

      const detailParams = new URLSearchParams(fifty);
      opened = await openTimed(context, `/exceptions/detail?${detailParams}`,
        'document.getElementById("summary").textContent.includes("Loaded ")');
      add('detail page, 50 exceptions', opened);
      await opened.page.close();

      opened = await openTimed(context, '/security-nfrs/links',
        'document.getElementById("status").textContent === "Loaded linked dataset." && document.querySelector("#rows tr")');
      add('link page', opened);
      const freshLinks = await context.newPage();
      await freshLinks.addInitScript(taskInitScript);
      await freshLinks.goto('/health');
      add('floor: link rows, fresh tab', await fetchFloor(freshLinks, ['/security-nfrs/links/data']));
      await freshLinks.close();
      add('floor: link rows', await fetchFloor(opened.page, ['/security-nfrs/links/data']));
      add('Rebuild & Reload', await actTimed(opened.page, `() => { document.getElementById('status').textContent = ''; document.getElementById('reloadBtn').click(); }`,
        'document.getElementById("status").textContent === "Loaded linked dataset."'));
      add('floor: rebuild and link rows', await fetchFloor(opened.page, ['/security-nfrs/links/data'], ['/security-nfrs/links/rebuild']));
      await opened.page.close();
    }
  } finally {
    await close();
    await server.stop();
  }
  return { scale, ids: ids.length, count, got };
}

async function actions() {
  const ms = (values) => `${median(values).toFixed(0)} ms (${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)})`;
  const floors = {
    'open /exceptions': 'floor: catalogs',
    '/exceptions with 50 exceptions': 'floor: catalogs',
    'detail page, 50 exceptions': 'floor: catalogs',
    'Select All, exceptions step': 'floor: bare frame',
    'scope tick': 'floor: bare frame',
    'exception tick': 'floor: bare frame',
    'link page': 'floor: link rows',
    'Rebuild & Reload': 'floor: rebuild and link rows',
  };
  for (const scale of [1, 10]) {
    if (scale === 10 && process.argv.includes('--1x')) break;
    const { ids, count, got } = await actionsAt(scale, scale === 1 ? runs : Math.max(2, Math.ceil(runs / 2)));
    console.log(`${scale}x: ${ids} requirements, ${count} Security NFRs; time (range), longest task, floor, ratio`);
    for (const [name, { time, task }] of Object.entries(got)) {
      const floor = floors[name] ? got[floors[name]] : null;
      const ratio = floor ? `, ${floors[name].slice(7)} ${median(floor.time).toFixed(0)} ms, ratio ${(median(time) / median(floor.time)).toFixed(2)}` : '';
      console.log(`  ${name}: ${ms(time)}; longest task ${median(task).toFixed(0)} ms (max ${Math.max(...task).toFixed(0)})${ratio}`);
    }
  }
}

async function main() {
  if (actionsOnly) {
    await actions();
    return;
  }
  if (sizesOnly) {
    await sizes();
    return;
  }
  const server = await startServer();
  const { context, close } = await launchBrowser({ baseURL: server.baseURL, acceptDownloads: true });
  try {
    const ids = requirementIDs();
    await post(server, '/requirements/import', requirementsFile(ids));
    const imported = await post(server, '/security-nfrs/import', nfrsFile(2000, ids));
    console.log(`catalog: ${ids.length} requirements, 2000 NFRs, links ${JSON.stringify(imported.links)}`);
    const address = exerciseAddress(2000);

    const detail = [];
    const fetchOnly = [];
    let drawnCards = null;
    for (let run = 0; run < detailRuns; run += 1) {
      const got = await detailLoad(context, detailAddress(2000));
      detail.push(got.at);
      fetchOnly.push(got.fetchOnly);
      drawnCards = got;
    }
    const detailMedian = median(detail);
    console.log(`detail page, ${drawnCards.cards} NFR cards with ${drawnCards.requirements} requirement cards (${drawnCards.status.trim()})`);
    console.log(`detail page load -> all cards and figures drawn, median of ${detailRuns}: ${detailMedian.toFixed(0)} ms ` +
      `(${Math.min(...detail).toFixed(0)}-${Math.max(...detail).toFixed(0)}), bound ${detailBoundMs} ms: ` +
      (detailMedian < detailBoundMs ? 'within' : 'OVER'));
    console.log(`  the three catalog answers alone, fetched and parsed in the page: ${median(fetchOnly).toFixed(0)} ms ` +
      `(${Math.min(...fetchOnly).toFixed(0)}-${Math.max(...fetchOnly).toFixed(0)})`);
    if (detailOnly) return;

    const figures = { load: [], search: [], tick: [], panel: [], panelPlain: [], exportTime: [], importTime: [], bigExport: [], bigImport: [] };
    let fileBytes = 0;
    let bigBytes = 0;
    for (let run = 0; run < runs; run += 1) {
      const { page, load } = await openPage(context, address);
      figures.load.push(load);
      await page.evaluate(() => { document.getElementById('searchInput').value = ''; });
      figures.search.push(await searchKeystroke(page, run));
      await page.evaluate(() => {
        const input = document.getElementById('searchInput');
        input.value = '';
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      // Twice: on and off again, so every run starts from the same 300.
      figures.tick.push(await tickException(page));
      figures.tick.push(await tickException(page));
      figures.panel.push(await drawPanel(page));
      await page.click('#scopeStepBtn');
      const files = await exportAndImport(page);
      figures.exportTime.push(files.exportTime);
      figures.importTime.push(files.importTime);
      fileBytes = files.bytes;
      await page.close();

      // The same panel with every card drawn in full, for comparison.
      const plain = await openPage(context, address, { plain: true });
      figures.panelPlain.push(await drawPanel(plain.page));
      await plain.page.close();
    }

    // A catalog of 10,000 NFRs, answered by the browser's route, for the
    // largest file a scope may be.
    const bigItems = Array.from({ length: 10_000 }, (_, i) => ({
      key: `BIG-${i + 1}`, id: String(i + 1), summary: `Security NFR ${i} of a large catalog & <its> summary text`,
      issue_type: 'Story', description: '', nist_mapping: '', additional_details: '', implementation: '',
      domain: domains[i % domains.length], weight: (i % 5) + 1,
    }));
    const big = JSON.stringify(bigItems);
    for (let run = 0; run < runs; run += 1) {
      const { page } = await openPage(context, '/exceptions', {
        route: (route) => route.fulfill({ status: 200, contentType: 'application/json', body: big }),
      });
      await page.click('#scopeStepBtn');
      const files = await exportAndImport(page);
      figures.bigExport.push(files.exportTime);
      figures.bigImport.push(files.importTime);
      bigBytes = files.bytes;
      await page.close();
    }

    const ms = (values) => `${median(values).toFixed(0)} ms (${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)})`;
    console.log(`runs: ${runs}`);
    console.log(`load -> list drawn and address written: ${ms(figures.load)}`);
    console.log(`search keystroke -> list redrawn:       ${ms(figures.search)}`);
    console.log(`check box, 300 exceptions -> panel and address: ${ms(figures.tick)}`);
    console.log(`300 exception cards drawn anew:                ${ms(figures.panel)}`);
    console.log(`  the same, content-visibility off:           ${ms(figures.panelPlain)}`);
    console.log(`scope export (2,000 entries, ${fileBytes} bytes): ${ms(figures.exportTime)}`);
    console.log(`scope import of that file:                       ${ms(figures.importTime)}`);
    console.log(`scope export (10,000 entries, ${bigBytes} bytes): ${ms(figures.bigExport)}`);
    console.log(`scope import of that file:                        ${ms(figures.bigImport)}`);
  } finally {
    await close();
    await server.stop();
  }
  await sizes();
}

await main();
