// The help, appearance, change log and API description pages in Chromium,
// under the real chrome and its theme switcher (`__veskTheme`), whose `set`
// calls this test counts as they pass.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openServerAndBrowser } from './harness.mjs';

const e2e = openServerAndBrowser();

// Seeds local storage once per tab and counts the calls that reach the
// chrome's switcher; `absent` takes the switcher away.
function installSwitcher() {
  return ({ entries, absent }) => {
    if (!sessionStorage.getItem('__seeded')) {
      sessionStorage.setItem('__seeded', '1');
      localStorage.clear();
      for (const [key, value] of entries) localStorage.setItem(key, value);
    }
    window.__themeCalls = [];
    if (absent) {
      Object.defineProperty(window, '__veskTheme', { configurable: true, get: () => undefined, set: () => {} });
      return;
    }
    let real = null;
    Object.defineProperty(window, '__veskTheme', {
      configurable: true,
      get: () => real && {
        get current() { return real.current; },
        set: (name) => { window.__themeCalls.push(name); return real.set(name); },
      },
      set: (value) => { real = value; },
    });
  };
}

// The light cycles run while their engine is loaded and their canvas shows.
const cyclesRunning = (page) => page.evaluate(() =>
  window.VeskCycles !== undefined && document.getElementById('light-cycles').hidden === false);

async function openPage(path, options = {}) {
  const page = await e2e.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(installSwitcher(), { entries: Object.entries(options.storage ?? {}), absent: !!options.absent });
  const response = await page.goto(path);
  assert.equal(response.status(), 200, path);
  return { page, errors };
}

const checkedTheme = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('input[name="theme"]:checked'), (input) => input.value));
const bg = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());

test('the appearance page shows the stored theme checked, Dark when nothing is stored', async () => {
  for (const [storage, want] of [[{ 'vesk-theme': 'tron' }, ['tron']], [{ 'vesk-theme': 'matrix' }, ['matrix']], [{}, ['dark']]]) {
    const { page, errors } = await openPage('/appearance', { storage });
    assert.deepEqual(await checkedTheme(page), want, JSON.stringify(storage));
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('choosing Cream re-colours the page at once and stops the cycles', async () => {
  const { page, errors } = await openPage('/appearance', { storage: { 'vesk-theme': 'tron' } });
  const tronBg = await bg(page);
  await page.waitForFunction(() => window.VeskCycles !== undefined && !document.getElementById('light-cycles').hidden);
  assert.equal(await cyclesRunning(page), true);
  const loads = [];
  page.on('load', () => loads.push(page.url()));
  await page.locator('label.theme-choice', { hasText: 'Cream' }).click();
  assert.deepEqual(await page.evaluate(() => window.__themeCalls), ['cream']);
  assert.deepEqual(await checkedTheme(page), ['cream']);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'cream');
  assert.equal(await bg(page), '#e9dfca');
  assert.notEqual(tronBg, '#e9dfca');
  assert.equal(await cyclesRunning(page), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('vesk-theme')), 'cream');
  assert.deepEqual(loads, [], 'no reload');
  assert.deepEqual(errors, []);
  await page.close();
});

test('without the theme switcher the choices do nothing and raise no error', async () => {
  const { page, errors } = await openPage('/appearance', { absent: true, storage: { 'vesk-theme': 'tron' } });
  assert.deepEqual(await checkedTheme(page), []);
  await page.locator('label.theme-choice', { hasText: 'Cream' }).click();
  assert.deepEqual(errors, []);
  assert.equal(await page.evaluate(() => localStorage.getItem('vesk-theme')), 'tron');
  await page.close();
});

test('help and appearance open the Admin section with their own tab active', async () => {
  for (const [path, tab] of [['/help', 'Help'], ['/appearance', 'Appearance']]) {
    const { page, errors } = await openPage(path);
    const shape = await page.evaluate(() => ({
      section: Array.from(document.querySelectorAll('.global-views a.active'), (a) => a.textContent),
      shown: Array.from(document.querySelectorAll('.global-sidenav .tab-group:not([hidden]) .tab-group-label'), (p) => p.textContent),
      active: Array.from(document.querySelectorAll('.global-sidenav a.tab.active'), (a) => a.textContent),
    }));
    assert.deepEqual(shape, { section: ['Admin'], shown: ['Admin'], active: [tab] }, path);
    assert.deepEqual(errors, [], path);
    await page.close();
  }
});

test('the API description page has the palette but no side navigation or top bar', async () => {
  const { page, errors } = await openPage('/docs');
  const shape = await page.evaluate(() => ({
    palette: document.getElementById('global-command-palette') !== null,
    side: document.querySelector('.global-sidenav') !== null,
    top: document.querySelector('.global-topbar') !== null,
    spec: JSON.parse(document.getElementById('spec').textContent).openapi,
    key: document.getElementById('spec').textContent.includes('description.<key> field'),
  }));
  assert.deepEqual(shape, { palette: true, side: false, top: false, spec: '3.1.0', key: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the change log shows its file as text', async () => {
  const { page, errors } = await openPage('/changelog');
  const got = await page.evaluate(() => ({
    h1: document.querySelector('h1')?.textContent,
    path: document.querySelector('section.card .path')?.textContent,
    scripts: document.querySelectorAll('section.card script').length,
  }));
  assert.equal(got.h1, 'Change Log');
  assert.match(got.path, /^File: /);
  assert.equal(got.scripts, 0);
  assert.deepEqual(errors, []);
  await page.close();
});
