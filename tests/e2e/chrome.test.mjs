// The shared chrome that the global UI layer splices into every page: the
// theme tokens, the saved theme and text contrast, the side navigation and
// top bar, the command palette, the contrast button and printing.
//
// Page shapes the server does not serve yet (no bar, a table already
// wrapped, no active tab) are made from a real answer with an edited body,
// so the chrome under test is always the server's own.
import assert from 'node:assert/strict';
import { mkdir, readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { openServerAndBrowser, repoRoot } from './harness.mjs';

const fixtures = `${repoRoot}/tests/e2e/fixtures`;
const artifacts = process.env.VESK_E2E_ARTIFACTS || join(repoRoot, 'build', 'e2e-artifacts');
const detailPath = '/requirements/detail/AC-2';
const reportPath = '/reports?scope=1&scope=2&key=1&partial=1';

const e2e = openServerAndBrowser({ viewport: { width: 1280, height: 800 } }, { ready: loadFixtures });

async function loadFixtures() {
  for (const [path, file] of [['/requirements/import', 'nist_requirements.json'], ['/security-nfrs/import', 'security_nfrs.json']]) {
    const res = await fetch(e2e.server.url(path), { method: 'POST', body: await readFile(`${fixtures}/${file}`) });
    assert.equal(res.status, 200, await res.text());
  }
}

// --- answers edited on their way to the browser ---------------------------

const bodyInsertStart = '<style id="global-side-nav-style">';

// The answer without the body insert: from its first element to the last </body>.
function cutBodyInsert(html) {
  const from = html.indexOf(bodyInsertStart);
  const to = html.lastIndexOf('</body>');
  assert.ok(from > 0 && to > from, 'the answer carries the body insert');
  return html.slice(0, from) + html.slice(to);
}

// The answer with the body insert twice, as a page that carried it itself would.
function doubleBodyInsert(html) {
  const from = html.indexOf(bodyInsertStart);
  const to = html.lastIndexOf('</body>');
  return html.slice(0, to) + html.slice(from, to) + html.slice(to);
}

function cutBar(html) {
  const out = html.replace(/<nav class="tabs"[\s\S]*?<\/nav>/, '');
  assert.notEqual(out, html, 'the answer carries the bar');
  return out;
}

function cutActiveTab(html) {
  const out = html.replace('class="tab active"', 'class="tab"');
  assert.notEqual(out, html, 'the answer marks a tab');
  return out;
}

function wrapFirstTable(html) {
  const from = html.indexOf('<table>');
  const to = html.indexOf('</table>', from) + '</table>'.length;
  assert.ok(from > 0);
  return `${html.slice(0, from)}<div class="table-wrap" id="pre-wrapped">${html.slice(from, to)}</div>${html.slice(to)}`;
}

// Markup put at the end of the page's own main, before the layer's insert.
function beforeMainEnd(markup) {
  return (html) => html.replace('</main>', `${markup}</main>`);
}

function afterBodyStart(markup) {
  return (html) => html.replace('<body>', `<body>${markup}`);
}

// A new page: `storage` is written into local storage before the first
// document's scripts run, `edit` rewrites the HTML of document answers.
async function openPage(path, { storage = {}, edit = null, initScript = null, errors = null } = {}) {
  const page = await e2e.browser.context.newPage();
  if (errors) page.on('pageerror', (error) => errors.push(error.message));
  if (initScript) await page.addInitScript(initScript);
  else {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      localStorage.clear();
      for (const [key, value] of entries) localStorage.setItem(key, value);
    }, Object.entries(storage));
  }
  if (edit) {
    await page.route('**/*', async (route) => {
      if (route.request().resourceType() !== 'document') return route.continue();
      const response = await route.fetch();
      return route.fulfill({ response, body: edit(await response.text()) });
    });
  }
  const response = await page.goto(path);
  assert.equal(response.status(), 200);
  return page;
}

// --- colours ---------------------------------------------------------------

// [r, g, b] in 0..255 from "rgb(…)", "rgba(…)", "color(srgb …)" or "#rrggbb" / "#rgb".
function rgb(text) {
  const value = text.trim().toLowerCase();
  let m = /^#([0-9a-f]{3})$/.exec(value);
  if (m) return [...m[1]].map((c) => parseInt(c + c, 16));
  m = /^#([0-9a-f]{6})$/.exec(value);
  if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
  m = /^rgba?\(([^)]*)\)$/.exec(value);
  if (m) return m[1].split(/[\s,/]+/).slice(0, 3).map(Number);
  m = /^color\(srgb ([^)]*)\)$/.exec(value);
  if (m) return m[1].split(/\s+/).slice(0, 3).map((c) => Number(c) * 255);
  throw new Error(`not a colour: ${text}`);
}

function mix(base, to, share) {
  const a = rgb(base);
  const b = rgb(to);
  return a.map((c, i) => c * (1 - share) + b[i] * share);
}

function assertColour(got, want, what) {
  const g = rgb(got);
  const w = Array.isArray(want) ? want : rgb(want);
  assert.ok(g.every((c, i) => Math.abs(c - w[i]) <= 1), `${what}: ${got} is not ${JSON.stringify(w.map(Math.round))}`);
}

// The colours that `var(name)` gives an element, for each name.
function coloursOf(page, names) {
  return page.evaluate((list) => {
    const probe = document.createElement('div');
    document.body.appendChild(probe);
    const out = {};
    for (const name of list) {
      probe.style.color = `var(${name})`;
      out[name] = getComputedStyle(probe).color;
    }
    probe.remove();
    return out;
  }, names);
}

// --- the tokens ------------------------------------------------------------

const themes = ['dark', 'cream', 'matrix', 'tron'];

// token: [dark, cream, matrix, tron]; "=name" is the value of another token.
const tokenTable = {
  '--bg': ['#0f1115', '#e9dfca', '#000000', '#01040a'],
  '--surface': ['#171a21', '#f2ead8', '#001a00', '#050e1a'],
  '--surface-2': ['#1f232c', '#e4d9c1', '#002b00', '#0a1b2e'],
  '--border': ['#2a2f3a', '#c9bb9c', '#00611a', '#12506a'],
  '--text-base': ['#e6e8ec', '#38301f', '#00ff41', '#dafcff'],
  '--muted-base': ['#8b93a3', '#665a45', '#00a82c', '#72c4d9'],
  '--accent': ['#6ea8fe', '#2f5f7e', '#00ff41', '#18e6ff'],
  '--on-accent': ['#0b0d12', '#f5eedd', '#000000', '#01040a'],
  '--error': ['#ff8a8a', '#a1392a', '#ff4d4d', '#ff7a1a'],
  '--gain': ['#7ddc9a', '#3d6b38', '#00ff41', '#5dffe0'],
  '--lift-to': ['#fff', '#000', '#fff', '#fff'],
  '--well': ['#000', '#efe6d2', '#000000', '#01040a'],
  '--on-well': ['#fff', '=--text', '=--text', '=--text'],
  '--on-well-muted': ['#c8c8c8', '=--muted', '=--muted', '=--muted'],
  '--well-border': ['#444', '#c9bb9c', '#00611a', '#12506a'],
  '--well-edge': ['#1f2937', '#d6c9ac', '#00611a', '#12506a'],
  '--well-slate': ['#111827', '#ebe1cc', '#001a00', '#050e1a'],
  '--well-slate-border': ['#334155', '#c9bb9c', '#00611a', '#12506a'],
  '--table-bg': ['#242424', '#f2ead8', '#001a00', '#050e1a'],
  '--table-stripe': ['#2e2e2e', '#ebe2cd', '#002400', '#081626'],
  '--text': ['=--text-base', '=--text-base', '=--text-base', '=--text-base'],
  '--muted': ['=--muted-base', '=--muted-base', '=--muted-base', '=--muted-base'],
};
const radius = ['8px', '8px', '8px', '2px'];
const aliases = {
  '--ink': '--text', '--line': '--border', '--panel': '--surface', '--panel-text': '--text',
  '--surface-strong': '--surface-2', '--hover': '--surface-2', '--chip': '--surface-2',
  '--accent-strong': '--accent', '--accent-dark': '--accent', '--success': '--gain', '--danger': '--error',
};

function expected(theme, name) {
  const value = tokenTable[name][themes.indexOf(theme)];
  return value.startsWith('=') ? expected(theme, value.slice(1)) : value;
}

test('every token, alias and text colour takes its theme\'s value', async () => {
  for (const theme of themes) {
    const page = await openPage(reportPath, { storage: { 'vesk-theme': theme } });
    const names = [...Object.keys(tokenTable), ...Object.keys(aliases)];
    const got = await coloursOf(page, names);
    for (const name of Object.keys(tokenTable)) assertColour(got[name], expected(theme, name), `${theme} ${name}`);
    for (const [alias, token] of Object.entries(aliases)) assertColour(got[alias], expected(theme, token), `${theme} ${alias}`);
    const sheet = await page.evaluate(() => ({
      radius: getComputedStyle(document.documentElement).getPropertyValue('--radius').trim(),
      scheme: getComputedStyle(document.documentElement).colorScheme,
      body: getComputedStyle(document.body).color,
      html: getComputedStyle(document.documentElement).backgroundColor,
    }));
    assert.equal(sheet.radius, radius[themes.indexOf(theme)], `${theme} --radius`);
    assert.equal(sheet.scheme, theme === 'cream' ? 'light' : 'dark', `${theme} colour scheme`);
    assertColour(sheet.body, expected(theme, '--text-base'), `${theme} body colour`);
    assertColour(sheet.html, expected(theme, '--bg'), `${theme} page background`);
    await page.close();
  }
});

test('the text lift moves text towards white, towards black under cream, and leaves the rest', async () => {
  for (const theme of themes) {
    const page = await openPage(reportPath, { storage: { 'vesk-theme': theme, 'vesk-text-lift': '150' } });
    const got = await coloursOf(page, ['--text', '--muted', '--ink', '--bg', '--accent']);
    const body = await page.evaluate(() => getComputedStyle(document.body).color);
    const to = expected(theme, '--lift-to');
    assertColour(body, mix(expected(theme, '--text-base'), to, 0.5), `${theme} body colour at 150`);
    assertColour(got['--text'], mix(expected(theme, '--text-base'), to, 0.5), `${theme} --text at 150`);
    assertColour(got['--ink'], mix(expected(theme, '--text-base'), to, 0.5), `${theme} --ink at 150`);
    assertColour(got['--muted'], mix(expected(theme, '--muted-base'), to, 0.5), `${theme} --muted at 150`);
    assertColour(got['--bg'], expected(theme, '--bg'), `${theme} --bg at 150`);
    assertColour(got['--accent'], expected(theme, '--accent'), `${theme} --accent at 150`);
    await page.close();
  }
  // A browser without colour mixing keeps the base colours.
  const page = await openPage(reportPath, {
    storage: { 'vesk-text-lift': '150' },
    edit: (html) => html.replace('@supports (color: color-mix(', '@supports (color: no-such-mix('),
  });
  assertColour(await page.evaluate(() => getComputedStyle(document.body).color), '#e6e8ec', 'without colour mixing');
  await page.close();
});

test('a saved theme is set before the body is drawn, and only the three names count', async () => {
  const cases = [
    ['matrix', 'matrix'], ['cream', 'cream'], ['tron', 'tron'],
    ['dark', null], ['Matrix', null], ['junk', null], [' tron', null], ['', null],
  ];
  for (const [saved, want] of cases) {
    const page = await openPage(detailPath, {
      storage: { 'vesk-theme': saved },
      edit: afterBodyStart('<script>window.__themeAtBody = document.documentElement.getAttribute("data-theme");</script>'),
    });
    const got = await page.evaluate(() => [window.__themeAtBody, document.documentElement.getAttribute('data-theme')]);
    assert.deepEqual(got, [want, want], `"vesk-theme" ${JSON.stringify(saved)}`);
    await page.close();
  }
});

test('the head script applies a saved text lift of whole digits above 100, capped at 175', async () => {
  const lift = (page) => page.evaluate(() => document.documentElement.style.getPropertyValue('--text-lift'));
  const headOnly = [
    ['150', '50%'], ['175', '75%'], ['200', '75%'], ['125', '25%'], [' 150 ', '50%'], ['0150', '50%'],
    ['100', ''], ['90', ''], ['abc', ''], ['150px', ''], ['1e3', ''], ['-150', ''], ['', ''],
  ];
  for (const [saved, want] of headOnly) {
    const page = await openPage(detailPath, { storage: { 'vesk-text-lift': saved }, edit: cutBodyInsert });
    assert.equal(await page.locator('#global-text-lift').count(), 0);
    assert.equal(await lift(page), want, `head script, "vesk-text-lift" ${JSON.stringify(saved)}`);
    await page.close();
  }
  // The button's script then settles on one of its steps.
  for (const [saved, want] of [['200', '0%'], ['150', '50%'], ['150px', '0%'], ['175', '75%']]) {
    const page = await openPage(detailPath, { storage: { 'vesk-text-lift': saved } });
    assert.equal(await lift(page), want, `whole chrome, "vesk-text-lift" ${JSON.stringify(saved)}`);
    await page.close();
  }
});

// --- side navigation and top bar ---------------------------------------------

function shapeOf(page) {
  return page.evaluate(() => {
    const describe = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className ? `.${el.className.split(/\s+/).join('.')}` : ''}`;
    const main = document.querySelector('main');
    const top = document.querySelector('.global-topbar');
    const shell = document.getElementById('globalShell');
    const toggle = document.getElementById('global-nav-toggle');
    const brand = document.querySelector('.global-brand-link');
    const search = document.querySelector('.global-nav-search-trigger');
    return {
      main: Array.from(main.children, describe),
      ready: main.dataset.globalSideReady ?? null,
      shell: shell ? Array.from(shell.children, describe) : null,
      side: Array.from(document.querySelector('.global-sidenav')?.children ?? [], describe),
      search: search ? [search.type, ...Array.from(search.children, (el) => `${el.tagName.toLowerCase()}:${el.textContent}`)] : null,
      top: top ? [top.parentElement === document.body, top.id, ...Array.from(top.children, describe)] : null,
      brand: brand ? [brand.textContent, brand.title, brand.getAttribute('href')] : null,
      views: document.querySelector('.global-views')?.getAttribute('aria-label') ?? null,
      sections: Array.from(document.querySelectorAll('.global-views a'), (a) => [
        a.textContent, a.getAttribute('href'), a.classList.contains('active'), a.getAttribute('aria-current'),
        a.classList.contains('global-view-admin'),
      ]),
      shown: Array.from(document.querySelectorAll('.global-sidenav .tab-group:not([hidden]) .tab-group-label'), (p) => p.textContent),
      active: Array.from(document.querySelectorAll('.global-sidenav a.tab.active'), (a) => a.textContent),
      toggle: toggle ? [toggle.type, toggle.getAttribute('aria-label'), toggle.title, toggle.textContent] : null,
    };
  });
}

const sectionLinks = (active) => [
  ['Exceptions', '/exceptions'], ['Reporting & Data', '/reports'], ['Catalog', '/requirements'],
  ['Experimental', '/jira/json'], ['Admin', '/help'],
].map(([label, href]) => [label, href, label === active, label === active ? 'true' : null, label === 'Admin']);

test('a requirement detail page opens on Catalog with Requirements active', async () => {
  const page = await openPage(detailPath);
  assert.deepEqual(await shapeOf(page), {
    main: ['div#globalShell.global-shell'],
    ready: '1',
    shell: ['aside.global-sidenav', 'section#global-content.global-content'],
    side: ['button.global-nav-search-trigger', 'nav.tabs'],
    search: ['button', 'span:Search pages…', 'kbd:Ctrl K'],
    top: [true, 'globalTopbar', 'button#global-nav-toggle', 'a.tab.tab-home.global-brand-link', 'nav.global-views'],
    brand: ['VESK', 'Home', '/'],
    views: 'Sections',
    sections: sectionLinks('Catalog'),
    shown: ['Catalog'],
    active: ['Requirements'],
    toggle: ['button', 'Toggle navigation', 'Toggle navigation', '\u2630'],
  });
  // The content column holds the page's own content, the bar excepted.
  const content = await page.evaluate(() => ({
    h1: document.querySelector('.global-content h1')?.textContent ?? null,
    bars: document.querySelectorAll('.global-content nav.tabs').length,
    tabs: document.querySelectorAll('.global-sidenav nav.tabs a.tab').length,
  }));
  assert.equal(content.bars, 0);
  assert.equal(content.tabs, 15);
  assert.ok(content.h1);
  await page.close();
});

test('the first frame already shows the rebuilt page', async () => {
  const watch = '<script>requestAnimationFrame(function () {' +
    ' window.__firstFrame = { shell: document.getElementById("globalShell") !== null,' +
    ' palette: document.getElementById("global-command-palette") !== null }; });</script>';
  for (const path of [detailPath, reportPath]) {
    const page = await openPage(path, { edit: (html) => html.replace('</title>', `</title>${watch}`) });
    await page.waitForFunction(() => window.__firstFrame !== undefined);
    assert.deepEqual(await page.evaluate(() => window.__firstFrame), { shell: true, palette: true }, path);
    await page.close();
  }
});

test('the page\'s active tab decides the section; with none it opens on Exceptions', async () => {
  const cases = [
    ['/reports', null, 'Reporting & Data', 'Reports'],
    ['/reports/dora', null, 'Reporting & Data', 'DORA'],
    ['/security-nfrs/detail/1', null, 'Catalog', 'Security NFRs'],
    ['/reports', cutActiveTab, 'Exceptions', null],
  ];
  for (const [path, edit, section, tab] of cases) {
    const page = await openPage(path, { edit });
    const shape = await shapeOf(page);
    assert.deepEqual(shape.sections, sectionLinks(section), path);
    assert.deepEqual(shape.shown, [section], path);
    assert.deepEqual(shape.active, tab ? [tab] : [], path);
    await page.close();
  }
});

test('a page without a bar gets no shell, top bar or toggle, and its tables are still wrapped', async () => {
  const page = await openPage(reportPath, { edit: cutBar });
  const got = await page.evaluate(() => ({
    shell: document.getElementById('globalShell') !== null,
    top: document.querySelector('.global-topbar') !== null,
    toggle: document.getElementById('global-nav-toggle') !== null,
    ready: document.querySelector('main').dataset.globalSideReady ?? null,
    tables: document.querySelectorAll('main table').length,
    wrapped: Array.from(document.querySelectorAll('main table'), (t) => t.parentElement.className),
    button: document.getElementById('global-text-lift') !== null,
  }));
  assert.equal(got.shell, false);
  assert.equal(got.top, false);
  assert.equal(got.toggle, false);
  assert.equal(got.ready, null);
  assert.ok(got.tables >= 4);
  assert.deepEqual(got.wrapped, Array(got.tables).fill('table-wrap'));
  assert.equal(got.button, true);
  await page.close();
});

test('a table already inside a wrapper is not wrapped twice, the others once', async () => {
  const page = await openPage(reportPath, { edit: wrapFirstTable });
  const got = await page.evaluate(() => Array.from(document.querySelectorAll('main table'), (table) => {
    let wrappers = 0;
    for (let el = table.parentElement; el; el = el.parentElement) if (el.classList.contains('table-wrap')) wrappers += 1;
    return [table.parentElement.id, wrappers];
  }));
  assert.deepEqual(got[0], ['pre-wrapped', 1]);
  assert.ok(got.length >= 4);
  for (const [, wrappers] of got) assert.equal(wrappers, 1);
  await page.close();
});

test('the side navigation opens collapsed when saved so, and the toggle stores each state', async () => {
  const page = await openPage(detailPath, { storage: { 'vesk-nav-collapsed': '1' } });
  const state = () => page.evaluate(() => ({
    collapsed: document.getElementById('globalShell').classList.contains('nav-collapsed'),
    stored: localStorage.getItem('vesk-nav-collapsed'),
  }));
  // Settled positions, once the 0.2s slide has ended.
  const settled = (collapsed) => page.waitForFunction((want) => {
    const side = document.querySelector('.global-sidenav').getBoundingClientRect();
    const margin = getComputedStyle(document.querySelector('.global-content')).marginLeft;
    return want ? side.right <= 0 && margin === '0px' : side.left === 0 && margin === '200px';
  }, collapsed);
  assert.deepEqual(await state(), { collapsed: true, stored: '1' });
  await settled(true);
  await page.click('#global-nav-toggle');
  assert.deepEqual(await state(), { collapsed: false, stored: '0' });
  await settled(false);
  await page.click('#global-nav-toggle');
  assert.deepEqual(await state(), { collapsed: true, stored: '1' });
  await page.close();

  for (const saved of [null, '0', 'true', ' 1']) {
    const open = await openPage(detailPath, { storage: saved === null ? {} : { 'vesk-nav-collapsed': saved } });
    assert.equal(await open.evaluate(() => document.getElementById('globalShell').classList.contains('nav-collapsed')), false,
      `"vesk-nav-collapsed" ${JSON.stringify(saved)}`);
    await open.close();
  }
});

test('a window narrower than 640 px opens with the side navigation collapsed unless the user chose, and shows the current section', async () => {
  const cases = [
    // [window width, saved choice, collapsed]
    [639, null, true],
    [390, null, true],
    [390, '0', false],
    [640, null, false],
    [1280, '1', true],
  ];
  for (const [width, saved, collapsed] of cases) {
    const page = await e2e.browser.context.newPage();
    await page.setViewportSize({ width, height: 700 });
    await page.addInitScript((value) => {
      localStorage.clear();
      if (value !== null) localStorage.setItem('vesk-nav-collapsed', value);
    }, saved);
    await page.goto(detailPath);
    const got = await page.evaluate(() => [
      document.getElementById('globalShell').classList.contains('nav-collapsed'),
      localStorage.getItem('vesk-nav-collapsed'),
    ]);
    assert.deepEqual(got, [collapsed, saved], `${width} px, saved ${JSON.stringify(saved)}`);
    await page.close();
  }

  // The last section, past the bar's right end in a narrow window, is
  // scrolled into the bar's view, clear of the text contrast button; also
  // after the window narrows further.
  const page = await e2e.browser.context.newPage();
  await page.setViewportSize({ width: 390, height: 700 });
  await page.goto('/utilities');
  const shown = () => page.evaluate(() => {
    const link = document.querySelector('.global-view-link.active').getBoundingClientRect();
    const bar = document.querySelector('nav.global-views').getBoundingClientRect();
    const lift = document.getElementById('global-text-lift').getBoundingClientRect();
    return link.left >= bar.left - 1 && link.right <= bar.right + 1 && link.right <= lift.left;
  });
  await page.waitForFunction(() => document.querySelector('nav.global-views').scrollLeft > 0);
  assert.equal(await shown(), true, 'Admin in view at 390 px');
  await page.setViewportSize({ width: 320, height: 700 });
  await page.waitForFunction(() => {
    const link = document.querySelector('.global-view-link.active').getBoundingClientRect();
    return link.right <= document.querySelector('nav.global-views').getBoundingClientRect().right + 1;
  });
  assert.equal(await shown(), true, 'Admin in view at 320 px');
  await page.close();
});

test('a section link leads to its group\'s first page', async () => {
  const page = await openPage(detailPath);
  // Pages not served yet answer 404, so the request is what counts.
  for (const [label, path] of [['Reporting & Data', '/reports'], ['Admin', '/help'], ['Experimental', '/jira/json']]) {
    const request = page.waitForRequest((r) => r.isNavigationRequest() && new URL(r.url()).pathname === path);
    await page.locator('.global-topbar').getByRole('link', { name: label, exact: true }).click();
    await request;
    await page.goto(detailPath);
  }
  await page.close();
});

test('page scripts that looked elements up before the rebuild still reach them', async () => {
  const probe = '<button id="probe-button" type="button">Probe</button><script>' +
    'window.__probe = { h1: document.querySelector("main h1"), button: document.getElementById("probe-button"),' +
    ' box: document.getElementById("linkedNFRs"), clicks: 0 };' +
    'window.__probe.button.addEventListener("click", function () { window.__probe.clicks += 1; });</script>';
  const page = await openPage(detailPath, { edit: beforeMainEnd(probe) });
  await page.click('#probe-button');
  const got = await page.evaluate(() => ({
    h1: window.__probe.h1 === document.querySelector('.global-content h1'),
    button: window.__probe.button === document.querySelector('.global-content #probe-button'),
    box: window.__probe.box !== null && window.__probe.box.isConnected && window.__probe.box.closest('.global-content') !== null,
    clicks: window.__probe.clicks,
  }));
  assert.deepEqual(got, { h1: true, button: true, box: true, clicks: 1 });
  // The page's own load script fills the box it finds in the moved content.
  await page.waitForFunction(() => document.getElementById('linkedNFRs').textContent.includes('Accounts are reviewed'));
  await page.close();
});

test('a second copy of the chrome does nothing', async () => {
  const page = await openPage(detailPath, { edit: doubleBodyInsert });
  const got = await page.evaluate(() => ({
    shells: document.querySelectorAll('.global-shell').length,
    tops: document.querySelectorAll('.global-topbar').length,
    toggles: document.querySelectorAll('#global-nav-toggle').length,
    searches: document.querySelectorAll('.global-nav-search-trigger').length,
  }));
  assert.deepEqual(got, { shells: 1, tops: 1, toggles: 1, searches: 1 });
  await page.keyboard.press('Control+k');
  assert.equal(await page.locator('#global-command-palette').first().isVisible(), true, 'one key listener, not two');
  await page.keyboard.press('Escape');
  // The second copy's button stands over the first: click the one the script found.
  await page.evaluate(() => document.getElementById('global-text-lift').click());
  assert.equal(await page.evaluate(() => localStorage.getItem('vesk-text-lift')), '125', 'one click listener, not two');
  await page.close();
});

test('buttons of the page\'s content take the theme\'s button styles, with or without the shell', async () => {
  const buttons = '<p><button id="b-plain" type="button">Plain</button><button id="b-submit" type="submit"><span>Go</span></button>' +
    '<button id="b-secondary" type="button" class="secondary">Later</button><button id="b-danger" type="button" class="danger">Delete</button></p>';
  const looks = (page) => page.evaluate(() => Object.fromEntries(
    ['b-plain', 'b-submit', 'b-secondary', 'b-danger'].map((id) => {
      const style = getComputedStyle(document.getElementById(id));
      return [id, [style.backgroundColor, style.color, style.borderTopColor, style.borderTopLeftRadius]];
    }).concat([['b-submit span', [getComputedStyle(document.querySelector('#b-submit span')).color]]]),
  ));
  const want = {
    'b-plain': ['#1f232c', '#e6e8ec', '#2a2f3a', '6px'],
    'b-submit': ['#6ea8fe', '#0b0d12', '#6ea8fe', '6px'],
    'b-secondary': ['rgba(0, 0, 0, 0)', '#e6e8ec', '#2a2f3a', '6px'],
    'b-danger': ['rgba(0, 0, 0, 0)', '#ff8a8a', '#ff8a8a', '6px'],
    'b-submit span': ['#0b0d12'],
  };
  for (const [what, edit] of [['in the content column', beforeMainEnd(buttons)], ['in a main without the shell', (html) => beforeMainEnd(buttons)(cutBar(html))]]) {
    const page = await openPage(detailPath, { edit });
    const got = await looks(page);
    for (const [id, values] of Object.entries(want)) {
      values.forEach((value, i) => {
        if (value.endsWith('px')) assert.equal(got[id][i], value, `${what}: ${id}`);
        else if (value.startsWith('rgba')) assert.equal(got[id][i], value, `${what}: ${id}`);
        else assertColour(got[id][i], value, `${what}: ${id} [${i}]`);
      });
    }
    await page.close();
  }
  // The chrome's own buttons are not page buttons.
  const page = await openPage(detailPath);
  const chrome = await page.evaluate(() => ['.global-nav-search-trigger', '#global-nav-toggle', '#global-text-lift']
    .map((selector) => getComputedStyle(document.querySelector(selector)).fontFamily));
  assert.deepEqual(chrome.map((family) => family.startsWith('Arial')), [true, true, true]);
  await page.close();
});

// --- command palette ---------------------------------------------------------

function results(page) {
  return page.evaluate(() => ({
    rows: Array.from(document.querySelectorAll('#global-command-palette-results li'), (li) => [
      li.querySelector('.cp-group').textContent,
      li.querySelector('a').lastElementChild.textContent,
      li.querySelector('a').getAttribute('href'),
    ]),
    active: Array.from(document.querySelectorAll('#global-command-palette-results li'), (li) => li.classList.contains('cp-active')).indexOf(true),
    empty: document.getElementById('global-command-palette-empty')?.textContent ?? null,
  }));
}

test('typing in the palette lists the matching pages, best first', async () => {
  const page = await openPage(detailPath);
  await page.keyboard.press('Control+k');
  const R = 'Reporting & Data';
  const C = 'Catalog';
  const E = 'Experimental';
  const cases = [
    ['re', [[R, 'Reports', '/reports'], [C, 'Requirement Editor', '/requirements/manage'], [C, 'Requirements', '/requirements'],
      [E, 'Jira Reports', '/jira/reports'], [C, 'NFR-Requirement Links', '/security-nfrs/links'],
      [R, 'DORA', '/reports/dora'], [R, 'Exceptions Workbook', '/reports/exceptions-workbook']]],
    ['  RE ', null],
    ['json', [[E, 'JSON_view', '/JSON_view'], [E, 'Jira JSON', '/jira/json']]],
    ['dora', [[R, 'DORA', '/reports/dora']]],
    ['manage', [[C, 'Requirement Editor', '/requirements/manage'], [C, 'Security NFR Editor', '/security-nfrs/manage']]],
    ['<b>', []],
    ['zzz', []],
  ];
  let previous;
  for (const [query, rows] of cases) {
    await page.fill('#global-command-palette-input', query);
    const got = await results(page);
    const want = rows ?? previous;
    previous = want;
    assert.deepEqual(got.rows, want, JSON.stringify(query));
    assert.equal(got.active, want.length ? 0 : -1, `${JSON.stringify(query)}: the first result is active`);
    assert.equal(got.empty, want.length ? null : 'No matching page.', JSON.stringify(query));
  }
  await page.fill('#global-command-palette-input', '');
  const all = await results(page);
  assert.equal(all.rows.length, 15, 'an empty query lists every entry but Home');
  assert.ok(!all.rows.some(([, label]) => label === 'Home' || label === 'VESK'));
  await page.close();
});

test('Ctrl K and Cmd K open and close the palette and give the focus back', async () => {
  const page = await openPage(detailPath);
  const state = () => page.evaluate(() => ({
    open: !document.getElementById('global-command-palette').hidden,
    focus: document.activeElement?.id || document.activeElement?.className || null,
  }));
  for (const keys of ['Control+k', 'Meta+k', 'Control+Shift+K', 'Meta+Shift+K']) {
    await page.focus('.global-nav-search-trigger');
    await page.keyboard.press(keys);
    assert.deepEqual(await state(), { open: true, focus: 'global-command-palette-input' }, `${keys} opens`);
    assert.equal(await page.inputValue('#global-command-palette-input'), '');
    await page.keyboard.type('dora');
    await page.keyboard.press(keys);
    assert.deepEqual(await state(), { open: false, focus: 'global-nav-search-trigger' }, `${keys} closes`);
  }
  // Reopened, it starts from an empty query again.
  await page.keyboard.press('Control+k');
  assert.equal(await page.inputValue('#global-command-palette-input'), '');
  assert.equal((await results(page)).rows.length, 15);
  // A plain K types a K.
  await page.keyboard.press('k');
  assert.equal(await page.inputValue('#global-command-palette-input'), 'k');
  await page.close();
});

test('arrows move the active result round the list, the pointer picks one, Enter goes', async () => {
  const page = await openPage(detailPath);
  await page.click('.global-nav-search-trigger');
  assert.equal(await page.isVisible('#global-command-palette'), true, 'the search button opens the palette');
  await page.keyboard.type('re');
  const moves = [['ArrowUp', 6], ['ArrowDown', 0], ['ArrowDown', 1], ['ArrowDown', 2], ['ArrowUp', 1], ['ArrowUp', 0], ['ArrowUp', 6]];
  for (const [key, want] of moves) {
    await page.keyboard.press(key);
    assert.equal((await results(page)).active, want, `${key} → ${want}`);
  }
  await page.hover('#global-command-palette-results li:nth-child(3)');
  assert.equal((await results(page)).active, 2);
  await page.keyboard.press('ArrowUp');
  assert.equal((await results(page)).active, 1);
  await page.fill('#global-command-palette-input', 'dora');
  await page.keyboard.press('Enter');
  await page.waitForURL((url) => url.pathname === '/reports/dora');
  await page.close();
});

test('Escape and the backdrop close the palette; a click inside the box does not', async () => {
  const page = await openPage(detailPath);
  const open = () => page.evaluate(() => !document.getElementById('global-command-palette').hidden);
  await page.keyboard.press('Control+k');
  await page.keyboard.press('Escape');
  assert.equal(await open(), false, 'Escape');
  await page.keyboard.press('Control+k');
  await page.click('#global-command-palette-input');
  assert.equal(await open(), true, 'a click inside the box');
  await page.mouse.click(10, 790);
  assert.equal(await open(), false, 'the backdrop');
  // Keys of a closed palette are the page's own.
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  assert.equal(new URL(page.url()).pathname, detailPath);
  await page.close();
});

test('a page without a side navigation opens the palette on "No matching page."', async () => {
  const page = await openPage(reportPath, { edit: cutBar });
  await page.keyboard.press('Control+k');
  const got = await results(page);
  assert.deepEqual(got, { rows: [], active: -1, empty: 'No matching page.' });
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  assert.equal(new URL(page.url()).pathname, '/reports');
  await page.close();
});

// --- text contrast ---------------------------------------------------------

test('the contrast button steps 100, 125, 150, 175 and back to 100, storing each step', async () => {
  const starts = [[null, 100], ['150', 150], ['150px', 100], ['200', 100]];
  for (const [saved, first] of starts) {
    const page = await openPage(detailPath, { storage: saved === null ? {} : { 'vesk-text-lift': saved } });
    const read = () => page.evaluate(() => {
      const button = document.getElementById('global-text-lift');
      return [localStorage.getItem('vesk-text-lift'), document.documentElement.style.getPropertyValue('--text-lift'),
        button.title, button.getAttribute('aria-label'), button.textContent, button.type];
    });
    const shown = (step) => [`${step - 100}%`, `Text contrast ${step}%`, `Text contrast ${step}%, click to change`, 'Aa', 'button'];
    assert.deepEqual(await read(), [saved, ...shown(first)], `loaded with ${JSON.stringify(saved)}`);
    const steps = [100, 125, 150, 175];
    let at = steps.indexOf(first);
    for (let i = 0; i < 4; i += 1) {
      at = (at + 1) % 4;
      await page.click('#global-text-lift');
      assert.deepEqual(await read(), [String(steps[at]), ...shown(steps[at])], `click ${i + 1} from ${JSON.stringify(saved)}`);
    }
    await page.close();
  }
});

// --- storage that throws ---------------------------------------------------

test('storage that throws gives the defaults, and the toggle and the contrast button still work', async () => {
  const kinds = {
    'the storage object': () => {
      Object.defineProperty(window, 'localStorage', {
        configurable: true,
        get() { throw new DOMException('The operation is insecure.', 'SecurityError'); },
      });
    },
    'every read and write': () => {
      const deny = () => { throw new DOMException('The operation is insecure.', 'SecurityError'); };
      Storage.prototype.getItem = deny;
      Storage.prototype.setItem = deny;
    },
    'writes only': () => {
      localStorage.clear();
      Storage.prototype.setItem = () => { throw new DOMException('The quota has been exceeded.', 'QuotaExceededError'); };
    },
  };
  for (const [kind, initScript] of Object.entries(kinds)) {
    const errors = [];
    const page = await openPage(detailPath, { initScript, errors });
    const got = () => page.evaluate(() => [
      document.documentElement.getAttribute('data-theme'),
      document.documentElement.style.getPropertyValue('--text-lift'),
      document.getElementById('global-text-lift').title,
      document.getElementById('globalShell').classList.contains('nav-collapsed'),
    ]);
    assert.deepEqual(await got(), [null, '0%', 'Text contrast 100%', false], kind);
    await page.click('#global-nav-toggle');
    await page.click('#global-text-lift');
    assert.deepEqual(await got(), [null, '25%', 'Text contrast 125%', true], kind);
    await page.click('#global-nav-toggle');
    for (const step of [150, 175, 100]) await page.click('#global-text-lift');
    assert.deepEqual(await got(), [null, '0%', 'Text contrast 100%', false], kind);
    await page.keyboard.press('Control+k');
    assert.equal(await page.isVisible('#global-command-palette'), true, kind);
    assert.deepEqual(errors, [], kind);
    await page.close();
  }
});

test('a long table below the fold is laid out once it nears the view, standing in at its rows\' height until then, and prints whole', async () => {
  const rows = Array.from({ length: 400 }, (_, i) => `<tr><td>row ${i + 1}</td><td>text</td></tr>`).join('');
  const long = beforeMainEnd(`<div style="height: 3000px"></div><table id="long-table"><thead><tr><th>Row</th><th>Text</th></tr></thead><tbody>${rows}</tbody></table>`);
  const page = await openPage(reportPath, { edit: long });
  const state = () => page.evaluate(() => {
    const table = document.getElementById('long-table');
    const wrap = table.parentElement;
    return {
      wrap: wrap.className,
      visibility: getComputedStyle(wrap).contentVisibility,
      standIn: wrap.style.containIntrinsicBlockSize,
      height: wrap.getBoundingClientRect().height,
      rendered: table.rows[400].checkVisibility({ contentVisibilityAuto: true }),
      tableHeight: table.offsetHeight,
    };
  });
  const atLoad = await state();
  assert.equal(atLoad.wrap, 'table-wrap');
  assert.equal(atLoad.visibility, 'auto');
  assert.equal(atLoad.standIn, `auto ${401 * 28 + 2}px`);
  assert.equal(atLoad.rendered, false, 'a table far below the view is not laid out at load');
  await page.locator('#long-table tr').last().scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const seen = await state();
  assert.equal(seen.rendered, true);
  assert.ok(Math.abs(seen.height - seen.tableHeight) < 40, `the wrapper takes the table's own height (${seen.height} for ${seen.tableHeight})`);
  assert.ok(Math.abs(seen.tableHeight - atLoad.height) / seen.tableHeight < 0.25,
    `the stand-in height ${atLoad.height} is near the real ${seen.tableHeight}`);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.emulateMedia({ media: 'print' });
  const printed = await state();
  assert.equal(printed.visibility, 'visible');
  assert.equal(printed.rendered, true);
  await page.close();
});

// --- printing --------------------------------------------------------------

test('printed, a page shows its content only, full width, in cream\'s colours whatever the theme', async () => {
  const withBackdrop = (html) => {
    const at = html.lastIndexOf('</body>');
    return `${html.slice(0, at)}<canvas class="theme-backdrop" id="probe-backdrop"></canvas>${html.slice(at)}`;
  };
  const cases = [
    ['dark', null, '#38301f'],
    ['matrix', null, '#38301f'],
    ['tron', null, '#38301f'],
    ['cream', null, '#38301f'],
    ['dark', '175', mix('#38301f', '#000', 0.75)],
  ];
  for (const [theme, lift, text] of cases) {
    const what = `${theme}, lift ${lift}`;
    const storage = { 'vesk-theme': theme, ...(lift ? { 'vesk-text-lift': lift } : {}) };
    const page = await openPage(detailPath, { storage, edit: withBackdrop });
    await page.keyboard.press('Control+k');
    await page.emulateMedia({ media: 'print' });
    const got = await page.evaluate(() => {
      const shown = (selector) => {
        const el = document.querySelector(selector);
        return el ? getComputedStyle(el).display !== 'none' : 'missing';
      };
      return {
        chrome: ['.global-topbar', '.global-sidenav', '#global-command-palette', '#global-text-lift', '#global-nav-toggle', '#probe-backdrop']
          .map((selector) => [selector, shown(selector)]),
        margin: getComputedStyle(document.querySelector('.global-content')).marginLeft,
        left: document.querySelector('.global-content h1').getBoundingClientRect().left,
        body: getComputedStyle(document.body).color,
        base: getComputedStyle(document.documentElement).getPropertyValue('--text-base').trim(),
      };
    });
    assert.deepEqual(got.chrome, got.chrome.map(([selector]) => [selector, false]), what);
    assert.equal(got.margin, '0px', what);
    assert.ok(got.left < 40, `${what}: the content starts at the left edge (${got.left}px)`);
    assert.equal(got.base, '#38301f', what);
    assertColour(got.body, text, `${what}: printed text colour`);
    await page.emulateMedia({ media: 'screen' });
    assert.equal(await page.isVisible('.global-topbar'), true, `${what}: back on screen`);
    await page.close();
  }
});

// --- screenshots -------------------------------------------------------------

test('one screenshot of the report page per theme, kept for a look', async () => {
  await mkdir(artifacts, { recursive: true });
  for (const theme of themes) {
    const page = await openPage(reportPath, { storage: { 'vesk-theme': theme } });
    const path = join(artifacts, `chrome-reports-${theme}.png`);
    await page.screenshot({ path, fullPage: true });
    assert.ok((await stat(path)).size > 0);
    await page.close();
  }
});
