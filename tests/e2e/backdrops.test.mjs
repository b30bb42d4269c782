// The theme switcher and the two backdrops in Chromium: when an engine's
// script is asked for, which canvas shows, and that nothing keeps drawing
// unseen. Script requests are counted with request events; animation frames
// and timers are counted by an init script that wraps them.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { openServerAndBrowser, repoRoot } from './harness.mjs';

const pagePath = '/exceptions';
const scripts = { matrix: '/theme/matrix-rain.js', tron: '/theme/lightcycles.js' };
const globals = { matrix: 'VeskRain', tron: 'VeskCycles' };

const e2e = openServerAndBrowser({ viewport: { width: 1280, height: 800 } });

// Runs in the page before its scripts: counts every animation frame and
// timer callback that runs, and keeps the intervals that are still set.
function countCallbacks() {
  const counts = { frames: 0, timers: 0, intervals: new Set() };
  window.__counts = counts;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => raf((t) => { counts.frames += 1; fn(t); });
  const setI = window.setInterval.bind(window);
  const clearI = window.clearInterval.bind(window);
  window.setInterval = (fn, ms, ...rest) => {
    const id = setI((...a) => { counts.timers += 1; fn(...a); }, ms, ...rest);
    counts.intervals.add(id);
    return id;
  };
  window.clearInterval = (id) => { counts.intervals.delete(id); clearI(id); };
  const setT = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => setT((...a) => { counts.timers += 1; if (typeof fn === 'function') fn(...a); }, ms, ...rest);
  // A page whose visibility the test sets.
  let hidden = false;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  window.__setHidden = (value) => { hidden = value; document.dispatchEvent(new Event('visibilitychange')); };
}

// A new page on `pagePath`; `storage` seeds local storage, `hold` names
// engine scripts whose answers wait until released.
async function openPage({ storage = {}, initScript = null, hold = [], reducedMotion = 'no-preference' } = {}) {
  const page = await e2e.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const requests = { matrix: 0, tron: 0 };
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    for (const [theme, script] of Object.entries(scripts)) if (path === script) requests[theme] += 1;
  });
  const releases = {};
  for (const theme of hold) {
    let release;
    const released = new Promise((done) => { release = done; });
    releases[theme] = release;
    await page.route(`**${scripts[theme]}`, async (route) => {
      await released;
      await route.continue();
    });
  }
  await page.emulateMedia({ reducedMotion });
  await page.addInitScript(countCallbacks);
  await page.addInitScript((entries) => {
    localStorage.clear();
    for (const [key, value] of entries) localStorage.setItem(key, value);
  }, Object.entries(storage));
  if (initScript) await page.addInitScript(initScript);
  const response = await page.goto(pagePath);
  assert.equal(response.status(), 200);
  return { page, errors, requests, releases };
}

async function until(condition) {
  for (let i = 0; i < 200 && !condition(); i += 1) await new Promise((done) => setTimeout(done, 10));
  assert.ok(condition(), 'waited 2 s');
}

const setTheme = (page, theme) => page.evaluate((name) => window.__veskTheme.set(name), theme);
const loaded = (page, theme) => page.waitForFunction((name) => !!window[name], globals[theme]);

// Each canvas: shown or not, and its opacity.
function canvases(page) {
  return page.evaluate(() => Object.fromEntries(['matrix-rain', 'light-cycles'].map((id) => {
    const canvas = document.getElementById(id);
    return [id, canvas.hidden ? 'hidden' : getComputedStyle(canvas).opacity];
  })));
}

const counts = (page) => page.evaluate(() => ({
  frames: window.__counts.frames,
  timers: window.__counts.timers,
  intervals: window.__counts.intervals.size,
}));

// The frames and timer callbacks that run over the next 400 ms, and the
// intervals still set at the end. On a loaded machine a one-off callback of
// the change just made (a timer of the theme's switch) can run late, into
// the window: an engine that runs shows in every window, a leftover in one,
// so up to three windows are watched and each count's least is taken.
async function quiet(page) {
  let least = null;
  for (let window = 0; window < 3; window += 1) {
    const first = await counts(page);
    await page.waitForTimeout(400);
    const then = await counts(page);
    const seen = { frames: then.frames - first.frames, timers: then.timers - first.timers, intervals: then.intervals };
    least = least === null ? seen : {
      frames: Math.min(least.frames, seen.frames), timers: Math.min(least.timers, seen.timers), intervals: seen.intervals,
    };
    if (least.frames === 0 && least.timers === 0) break;
  }
  return least;
}

test('each theme shows its own canvas and loads its engine once', async () => {
  const { page, errors, requests } = await openPage();
  assert.deepEqual(await canvases(page), { 'matrix-rain': 'hidden', 'light-cycles': 'hidden' });
  assert.equal(await page.evaluate(() => window.__veskTheme.current()), 'dark');
  assert.deepEqual(requests, { matrix: 0, tron: 0 }, 'the dark theme loads no engine');

  const steps = [
    // theme, requests after it, canvases after it
    ['matrix', { matrix: 1, tron: 0 }, { 'matrix-rain': '0.18', 'light-cycles': 'hidden' }],
    ['tron', { matrix: 1, tron: 1 }, { 'matrix-rain': 'hidden', 'light-cycles': '0.42' }],
    ['matrix', { matrix: 1, tron: 1 }, { 'matrix-rain': '0.18', 'light-cycles': 'hidden' }],
    ['cream', { matrix: 1, tron: 1 }, { 'matrix-rain': 'hidden', 'light-cycles': 'hidden' }],
    ['tron', { matrix: 1, tron: 1 }, { 'matrix-rain': 'hidden', 'light-cycles': '0.42' }],
    ['dark', { matrix: 1, tron: 1 }, { 'matrix-rain': 'hidden', 'light-cycles': 'hidden' }],
  ];
  for (const [theme, wantRequests, wantCanvases] of steps) {
    await setTheme(page, theme);
    if (globals[theme]) await loaded(page, theme);
    await page.waitForFunction(([id, shown]) => document.getElementById(id).hidden === !shown,
                               theme === 'tron' ? ['light-cycles', true] : ['matrix-rain', theme === 'matrix']);
    assert.deepEqual(requests, wantRequests, theme);
    assert.deepEqual(await canvases(page), wantCanvases, theme);
    assert.equal(await page.evaluate(() => [document.documentElement.getAttribute('data-theme'), window.__veskTheme.current(),
                                             localStorage.getItem('vesk-theme')].join()),
                 [theme === 'dark' ? '' : theme, theme, theme].join(), theme);
    if (theme === 'matrix') {
      // The rain is drawing; the cycles, stopped, ask for no frame.
      const still = await quiet(page);
      assert.equal(still.frames, 0, 'no frame for the stopped cycles');
      assert.ok(still.timers > 0, 'the rain ticks');
    }
  }
  const after = await quiet(page);
  assert.deepEqual(after, { frames: 0, timers: 0, intervals: 0 }, 'dark: nothing runs');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a theme left before its engine arrives never shows it, and the engine is asked for once', async () => {
  const cases = [
    // name, themes chosen before the script arrives, themes after it, canvas shown at the end
    ['tron, then cream', ['tron', 'cream'], [], 'hidden'],
    ['tron, cream, tron', ['tron', 'cream', 'tron'], [], '0.42'],
    ['tron, cream, tron, then dark on arrival', ['tron', 'cream', 'tron'], ['dark'], 'hidden'],
    ['tron, cream, tron, dark before arrival', ['tron', 'cream', 'tron', 'dark'], [], 'hidden'],
    ['matrix, tron, matrix', ['matrix', 'tron', 'matrix'], [], 'hidden'],
  ];
  for (const [name, beforeArrival, afterArrival, shown] of cases) {
    const { page, errors, requests, releases } = await openPage({ hold: ['tron', 'matrix'] });
    for (const theme of beforeArrival) await setTheme(page, theme);
    // Request events reach the test after the page has moved on: wait for
    // those of the choices before taking their count.
    for (const theme of ['tron', 'matrix']) {
      if (beforeArrival.includes(theme)) await until(() => requests[theme] > 0);
    }
    const asked = { ...requests };
    releases.tron();
    releases.matrix();
    await loaded(page, 'tron');
    if (beforeArrival.includes('matrix')) await loaded(page, 'matrix');
    for (const theme of afterArrival) await setTheme(page, theme);
    const still = await quiet(page);
    assert.equal(requests.tron, 1, name);
    // Blink may answer a second element from the first one's request, so the
    // elements are counted too.
    assert.equal(await page.evaluate(() => document.querySelectorAll('script[src="/theme/lightcycles.js"]').length), 1, name);
    assert.deepEqual(requests, asked, `${name}: nothing asked for after the choices`);
    assert.equal((await canvases(page))['light-cycles'], shown, name);
    if (shown === 'hidden') {
      assert.equal(still.frames, 0, `${name}: no frame for the cycles`);
    } else {
      assert.ok(still.frames > 0, `${name}: the cycles run`);
    }
    if (!beforeArrival.concat(afterArrival).at(-1).startsWith('matrix')) {
      assert.equal(still.intervals, 0, `${name}: no timer`);
    }
    if (name.includes('dark')) assert.deepEqual(still, { frames: 0, timers: 0, intervals: 0 }, name);
    if (name.startsWith('matrix')) {
      assert.equal((await canvases(page))['matrix-rain'], '0.18', name);
      assert.equal(requests.matrix, 1, name);
    }
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

// The canvas as an image, and whether anything is drawn on it.
const picture = (page, id) => page.evaluate((which) => {
  const canvas = document.getElementById(which);
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let lit = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] > 60) lit += 1;
  return { url: canvas.toDataURL(), lit };
}, id);

test('under reduced motion each backdrop is one still frame, repainted on resize only', async () => {
  for (const [theme, id] of [['matrix', 'matrix-rain'], ['tron', 'light-cycles']]) {
    const { page, errors } = await openPage({ reducedMotion: 'reduce' });
    await setTheme(page, theme);
    await loaded(page, theme);
    await page.waitForFunction((which) => !document.getElementById(which).hidden, id);
    const first = await picture(page, id);
    assert.ok(first.lit > 100, `${theme}: the still frame is drawn (${first.lit} lit pixels)`);
    assert.deepEqual(await quiet(page), { frames: 0, timers: 0, intervals: 0 }, `${theme}: nothing runs`);
    assert.equal((await picture(page, id)).url, first.url, `${theme}: the frame stays as it is`);
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.waitForFunction((which) => document.getElementById(which).style.width === '1000px', id);
    const resized = await picture(page, id);
    assert.notEqual(resized.url, first.url, `${theme}: a resize repaints it`);
    assert.ok(resized.lit > 100, theme);
    assert.deepEqual(await quiet(page), { frames: 0, timers: 0, intervals: 0 }, `${theme}: nothing runs after the resize`);
    assert.deepEqual(errors, [], theme);
    await page.close();
  }
});

test('a hidden page stops the backdrop, showing it resumes, and stopped engines stay stopped', async () => {
  const { page, errors } = await openPage();
  await setTheme(page, 'tron');
  await loaded(page, 'tron');
  await setTheme(page, 'matrix');
  await loaded(page, 'matrix');
  const steps = [
    // what, action, timer still set, frames run, timers run
    ['matrix shown', null, 1, false, true],
    ['matrix hidden', () => page.evaluate(() => window.__setHidden(true)), 0, false, false],
    ['matrix shown again', () => page.evaluate(() => window.__setHidden(false)), 1, false, true],
    ['tron', () => setTheme(page, 'tron'), 0, true, false],
    ['tron hidden', () => page.evaluate(() => window.__setHidden(true)), 0, false, false],
    ['tron shown again', () => page.evaluate(() => window.__setHidden(false)), 0, true, false],
    ['dark', () => setTheme(page, 'dark'), 0, false, false],
    ['dark hidden', () => page.evaluate(() => window.__setHidden(true)), 0, false, false],
    ['dark shown again', () => page.evaluate(() => window.__setHidden(false)), 0, false, false],
  ];
  for (const [what, action, intervals, frames, timers] of steps) {
    if (action) await action();
    const got = await quiet(page);
    assert.equal(got.intervals, intervals, `${what}: timers set`);
    assert.equal(got.frames > 0, frames, `${what}: frames (${got.frames})`);
    assert.equal(got.timers > 0, timers, `${what}: timer callbacks (${got.timers})`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('a saved theme starts its backdrop at load; storage that throws still lets the theme switch', async () => {
  for (const [theme, id, opacity] of [['matrix', 'matrix-rain', '0.18'], ['tron', 'light-cycles', '0.42']]) {
    const { page, errors, requests } = await openPage({ storage: { 'vesk-theme': theme } });
    await loaded(page, theme);
    await page.waitForFunction((which) => !document.getElementById(which).hidden, id);
    assert.equal((await canvases(page))[id], opacity, theme);
    assert.equal(requests[theme], 1, theme);
    assert.deepEqual(errors, [], theme);
    await page.close();
  }
  const throwing = {
    'the storage object': () => {
      Object.defineProperty(window, 'localStorage', {
        configurable: true,
        get() { throw new DOMException('The operation is insecure.', 'SecurityError'); },
      });
    },
    'writes only': () => {
      Storage.prototype.setItem = () => { throw new DOMException('The quota has been exceeded.', 'QuotaExceededError'); };
    },
  };
  for (const [kind, initScript] of Object.entries(throwing)) {
    const { page, errors, requests } = await openPage({ initScript });
    await setTheme(page, 'matrix');
    await loaded(page, 'matrix');
    await page.waitForFunction(() => !document.getElementById('matrix-rain').hidden);
    assert.equal(await page.evaluate(() => window.__veskTheme.current()), 'matrix', kind);
    await setTheme(page, 'tron');
    await loaded(page, 'tron');
    assert.deepEqual(await canvases(page), { 'matrix-rain': 'hidden', 'light-cycles': '0.42' }, kind);
    await setTheme(page, 'dark');
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false, kind);
    assert.deepEqual(await canvases(page), { 'matrix-rain': 'hidden', 'light-cycles': 'hidden' }, kind);
    assert.deepEqual(requests, { matrix: 1, tron: 1 }, kind);
    assert.deepEqual(errors, [], kind);
    await page.close();
  }
});

test('the engine scripts answer the shared backdrop code and the engine as they are, with their length and without the chrome', async () => {
  const shared = await readFile(join(repoRoot, 'assets', 'theme', 'backdrop.js'));
  for (const [path, file] of [[scripts.matrix, 'matrix-rain.js'], [scripts.tron, 'lightcycles.js']]) {
    const res = await fetch(e2e.server.url(path));
    assert.equal(res.status, 200, path);
    assert.equal(res.headers.get('content-type'), 'text/javascript; charset=utf-8', path);
    const body = Buffer.from(await res.arrayBuffer());
    assert.equal(Number(res.headers.get('content-length')), body.length, path);
    const engine = await readFile(join(repoRoot, 'assets', 'theme', file));
    assert.ok(body.equals(Buffer.concat([shared, engine])), `${path}: the shared code, then the engine, as they are`);
    assert.ok(!body.toString().includes('global-'), `${path}: no insert of the layer`);
  }
});
