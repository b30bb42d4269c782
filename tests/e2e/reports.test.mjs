import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { openServerAndBrowser, repoRoot } from './harness.mjs';
import { readFigures } from './report_figures.mjs';

const fixtures = `${repoRoot}/tests/e2e/fixtures`;
const awkwardKey = 'a/b c&<x>';

const e2e = openServerAndBrowser({}, { ready: loadFixtures });

// Node's fetch sends no Origin header, so the server's same-origin check lets the imports through.
async function importCatalog(path, file) {
  const res = await fetch(e2e.server.url(path), { method: 'POST', body: await readFile(`${fixtures}/${file}`) });
  const body = await res.json();
  assert.equal(res.status, 200, JSON.stringify(body));
  return body;
}

function exerciseQuery() {
  const params = new URLSearchParams();
  for (const key of ['1', '2', awkwardKey]) params.append('scope', key);
  for (const key of ['1', awkwardKey]) params.append('key', key);
  params.append('partial', '1');
  return params.toString();
}

async function loadFixtures() {
  await importCatalog('/requirements/import', 'nist_requirements.json');
  const nfrs = await importCatalog('/security-nfrs/import', 'security_nfrs.json');
  assert.equal(nfrs.imported, 4);
}

test('the report page shows the figures of the exercise in its address', async () => {
  const page = await e2e.browser.context.newPage();
  const response = await page.goto(`/reports?${exerciseQuery()}`);
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'Reports · VESK');

  const figures = await readFigures(page);
  const cases = [
    ['Scope and selection', 'Security NFRs in scope', ['3']],
    ['Scope and selection', 'Exceptions', ['2']],
    ['Scope and selection', 'Missed Requirements', ['3']],
    ['Scope and selection', 'Security NFRs in Catalog', ['4']],
    ['CIA coverage', 'Confidentiality (C)', ['7', '4.5', '64%', '2']],
    ['CIA coverage', 'Integrity (I)', ['5', '2.5', '50%', '1']],
    ['Threat coverage', 'Denial of Service', ['2', '2', '100%', '1']],
    ['Total weight (minor)', 'Weight of the selection', ['4.5']],
    ['Total weight (minor)', 'Average weight of a selected NFR', ['2.25']],
    ['Weight', '5', ['1', '1']],
  ];
  for (const [title, label, values] of cases) {
    assert.deepEqual(figures[title]?.[label], values, `${title} / ${label}`);
  }

  const exceptions = await page.locator('main .lists section', { hasText: 'Exceptions, by weight' }).locator('tbody tr')
    .evaluateAll((rows) => rows.map((row) => Array.from(row.cells, (cell) => cell.textContent)));
  assert.deepEqual(exceptions, [
    ['1', 'Accounts are reviewed', 'Identity', '5', 'Partial'],
    ['7', 'Tom & "Jerry" <b>bold</b>', '-', '2', 'Full'],
  ]);
  const link = page.getByRole('link', { name: 'Tom & "Jerry" <b>bold</b>' });
  assert.equal(await link.getAttribute('href'), '/security-nfrs/detail/a%2Fb%20c&%3Cx%3E');
  assert.equal(await link.getAttribute('target'), '_blank');
  await page.close();
});

test('the navigation bar comes first inside main and the global layer spliced its inserts in', async () => {
  // As served: the bar first inside main.
  const served = await (await fetch(e2e.server.url(`/reports?${exerciseQuery()}`))).text();
  assert.match(served, /<main>\s*<nav class="tabs" aria-label="Primary">/);

  // In the browser the chrome has moved the bar into the side navigation.
  const page = await e2e.browser.context.newPage();
  await page.goto(`/reports?${exerciseQuery()}`);
  const shape = await page.evaluate(() => ({
    shell: document.querySelector('main').firstElementChild?.id ?? null,
    bar: document.querySelector('main .global-sidenav > nav.tabs') !== null,
    active: document.querySelector('main nav a.active')?.getAttribute('href') ?? null,
    head: Array.from(document.querySelectorAll('head > [id^="global-"]'), (el) => el.id),
    body: ['global-side-nav-style', 'global-command-palette', 'global-command-palette-style', 'global-text-lift',
      'global-text-lift-style'].filter((id) => document.querySelector(`body > #${id}`) !== null),
    mains: document.querySelectorAll('body main').length,
  }));
  assert.deepEqual(shape, {
    shell: 'globalShell',
    bar: true,
    active: '/reports',
    head: ['global-theme-style', 'global-theme-init', 'global-text-lift-init', 'global-layout-style'],
    body: ['global-side-nav-style', 'global-command-palette', 'global-command-palette-style', 'global-text-lift',
      'global-text-lift-style'],
    mains: 1,
  });
  await page.close();
});

test('the shared exercise script is loaded in the head and works out the browser figures', async () => {
  const page = await e2e.browser.context.newPage();
  await page.goto('/reports?other=1');
  const got = await page.evaluate(() => {
    const items = [
      { key: ' 1 ', weight: 5 }, { key: '1', weight: 4 }, { key: '2', weight: 3 }, { key: '', weight: 2 },
    ];
    const summary = computeWeightSummary(items, [items[0], items[2]], new Set(['1']));
    return {
      constants: [
        WEIGHT_MIN, WEIGHT_MAX, PARTIAL_FACTOR, DESCRIPTION_MAX, EXERCISE_SESSION_KEY, DESCRIPTIONS_SESSION_KEY,
      ],
      lines: weightSummaryLines(summary),
      scope: scopeLine(scopeFromAddress(items, '?scope=2'), items),
      cleaned: cleanDescription('a\r\nb\rc\u0001d\te'),
      label: exceptionLabel(new Set(['1']), ' 1 '),
    };
  });
  assert.deepEqual(got, {
    constants: [1, 5, 0.5, 1000, 'exceptions.exercise', 'exceptions.descriptions'],
    lines: [
      'Weight of the selection: 5.5 of 8 (69%)',
      'Average weight of a selected NFR: 2.75',
      'By weight (selected of scope): 1: 0 of 0 | 2: 0 of 0 | 3: 1 of 1 | 4: 0 of 0 | 5: 1 of 1',
    ],
    scope: 'Scope: 1 of 2 Security NFRs',
    cleaned: 'a\nb\ncd\te',
    label: 'Partial',
  });
  await page.close();
});

test('a plain report address in a tab with a stored exercise goes to that exercise', async () => {
  const page = await e2e.browser.context.newPage();
  await page.goto('/reports?other=1');
  await page.evaluate(() => sessionStorage.setItem('exceptions.exercise', 'key=1&partial=1'));
  await page.goto('/reports');
  await page.waitForURL((url) => url.search === '?key=1&partial=1');
  const figures = await readFigures(page);
  assert.deepEqual(figures['Scope and selection']['Exceptions'], ['1']);
  await page.close();
});

test('a plain report address in a fresh tab shows the whole catalog with nothing selected', async () => {
  const page = await e2e.browser.context.newPage();
  await page.goto('/reports');
  assert.equal(new URL(page.url()).search, '');
  const figures = await readFigures(page);
  assert.deepEqual(figures['Scope and selection']['Security NFRs in scope'], ['4']);
  assert.deepEqual(figures['Scope and selection']['Exceptions'], ['0']);
  assert.match(await page.locator('main p.muted').first().textContent(), /^No scope or exceptions are set/);
  await page.close();
});

test('an exercise address with 2,000 keys in scope is served', async () => {
  const params = new URLSearchParams();
  for (let i = 0; i < 2000; i += 1) params.append('scope', `security-nfr-key-${i}`);
  params.append('scope', '1');
  params.append('key', '1');
  const res = await fetch(e2e.server.url(`/reports?${params}`));
  const body = await res.text();
  assert.equal(res.status, 200);
  assert.match(body, /<tr><td>Security NFRs in scope<\/td><td>1<\/td>/);
});
