// The exceptions page in Chromium over the fixture catalogs, with two
// awkward keys ("constructor" and "a/b c&<x>") and catalog texts that hold
// markup: the exercise in the address and the tab's storage, the controls,
// the scope file's round trip, and a page whose catalog fails to load.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { post } from './catalog_fixture.mjs';
import { openServerAndBrowser, repoRoot } from './harness.mjs';

const fixtures = `${repoRoot}/tests/e2e/fixtures`;
const awkwardKey = 'a/b c&<x>';
const injected = '<img src=x onerror="window.__injected=(window.__injected||0)+1">';

const e2e = openServerAndBrowser({ acceptDownloads: true }, { ready: loadFixtures });

async function loadFixtures() {
  const requirements = JSON.parse(await readFile(`${fixtures}/nist_requirements.json`, 'utf8'));
  requirements['AC-3'].nist.nist_requirements = `Enforce approved authorizations.\n${injected}`;
  requirements['AC-3'].nist.name = `Access Enforcement ${injected}`;
  await post(e2e.server, '/requirements/import', JSON.stringify(requirements));
  const nfrs = JSON.parse(await readFile(`${fixtures}/security_nfrs.json`, 'utf8'));
  nfrs.constructor = {
    Summary: `Prototype keys ${injected}`,
    ID: '10',
    Domain: 'identity',
    Weight: 1,
    'NIST Mapping': '',
    Description: `<script>window.__injected = 99</script>${injected}`,
  };
  const imported = await post(e2e.server, '/security-nfrs/import', JSON.stringify(nfrs));
  assert.equal(imported.imported, 5);
}

// A new tab (its own per-tab storage) on the exceptions page at `address`,
// once the catalogs are read or have failed.
async function openTab(address = '/exceptions', { route } = {}) {
  const page = await e2e.browser.context.newPage();
  if (route) await route(page);
  await page.goto(address);
  await waitLoaded(page);
  return page;
}

async function waitLoaded(page) {
  await page.waitForFunction(() => state.dataLoaded || state.loadFailed);
}

// What a user sees of the exercise: the address, the tab's storage, the
// step, once the page has written its changes down.
async function snapshot(page) {
  await page.evaluate(() => exerciseWritten());
  return page.evaluate(() => ({
    search: window.location.search,
    exercise: sessionStorage.getItem('exceptions.exercise'),
    descriptions: sessionStorage.getItem('exceptions.descriptions'),
    step: document.getElementById('scopeStepBtn').getAttribute('aria-pressed') === 'true' ? 'scope' : 'exceptions',
    scopeLine: document.getElementById('scopeSummary').textContent,
    status: document.getElementById('status').textContent,
    list: document.querySelector('#nfrList .empty')?.textContent ?? null,
    rows: document.querySelectorAll('#nfrList .nfr-row').length,
    selected: document.getElementById('selectedCount').textContent,
  }));
}

// The catalog row whose summary begins with `summary`.
function row(page, summary) {
  return page.locator('#nfrList .nfr-row').filter({ has: page.locator('strong', { hasText: summary }) });
}

function card(page, summary) {
  return page.locator('#selectedList .exception-card').filter({ has: page.locator('h3', { hasText: summary }) });
}

function query(pairs) {
  const params = new URLSearchParams();
  for (const [name, value] of pairs) params.append(name, value);
  return '?' + params.toString();
}

test('the address and the tab\'s storage carry the exercise as the page writes it', async () => {
  const cases = [
    {
      why: 'no parameters and nothing stored: the whole catalog, the scope step, no query',
      address: '/exceptions',
      want: { search: '', exercise: null, step: 'scope', scopeLine: 'Scope: 5 of 5 Security NFRs', rows: 5, selected: '0 selected' },
    },
    {
      why: 'one empty scope: nothing in scope, the exceptions step',
      address: '/exceptions?scope=',
      want: {
        search: '?scope=', exercise: 'scope=', step: 'exceptions', scopeLine: 'Scope: 0 of 5 Security NFRs', rows: 0,
        list: 'No Security NFRs are in scope. Set the scope in step 1.',
      },
    },
    {
      why: 'keys A, A and B: A once, in the order of the identifiers',
      address: '/exceptions' + query([['key', 'constructor'], ['key', awkwardKey], ['key', ' constructor ']]),
      want: {
        search: query([['key', awkwardKey], ['key', 'constructor']]), step: 'exceptions', selected: '2 selected',
        exercise: query([['key', awkwardKey], ['key', 'constructor']]).slice(1),
      },
    },
    {
      why: 'a partial without its key, and keys outside the scope or the catalog, are dropped',
      address: '/exceptions' + query([['scope', '1'], ['scope', '2'], ['key', '1'], ['key', '4'], ['key', 'nope'], ['partial', '2'], ['partial', '1']]),
      want: { search: '?scope=1&scope=2&key=1&partial=1', step: 'exceptions', selected: '1 selected', scopeLine: 'Scope: 2 of 5 Security NFRs' },
    },
    {
      why: 'every catalog key in scope: no scope parameter',
      address: '/exceptions' + query(['1', '2', '4', awkwardKey, 'constructor'].map((key) => ['scope', key])),
      want: { search: '', exercise: null, step: 'exceptions', scopeLine: 'Scope: 5 of 5 Security NFRs', rows: 5 },
    },
  ];
  for (const { why, address, want } of cases) {
    const page = await openTab(address);
    const got = await snapshot(page);
    for (const [name, value] of Object.entries(want)) assert.deepEqual(got[name], value, `${why}: ${name}`);
    await page.close();
  }
});

test('a key is written into the address as URLSearchParams would write it, whatever its characters', async () => {
  const page = await openTab();
  const every = Array.from({ length: 0x300 }, (_, c) => String.fromCharCode(c)).join('');
  const keys = [awkwardKey, every, "!'()~*-._ +%&=#?/", 'é ü データ 😀', '\ud800 lone \udc00', ''];
  const differing = await page.evaluate((list) => list.filter((key) =>
    encodedParam('key', key) !== new URLSearchParams([['key', key]]).toString()), keys);
  assert.deepEqual(differing, []);
  await page.close();
});

test('taking the last NFR out of scope writes one empty scope; taking one back lists the rest', async () => {
  const page = await openTab('/exceptions?scope=1');
  await page.click('#scopeStepBtn');
  await row(page, 'Accounts are reviewed').locator('input.tick').click();
  assert.equal((await snapshot(page)).search, '?scope=');
  await row(page, 'Events are logged').locator('input.tick').click();
  assert.equal((await snapshot(page)).search, '?scope=2');
  // A click on the row shows the NFR and leaves its tick alone.
  await row(page, 'Links are encrypted').locator('strong').click();
  assert.equal((await snapshot(page)).search, '?scope=2');
  assert.equal(await page.locator('#selectedList h3').textContent(), 'Links are encrypted');
  await page.close();
});

test('a plain address in the same tab comes back to the exercise and its descriptions; a new tab starts empty', async () => {
  const page = await openTab('/exceptions?key=1&partial=1');
  const box = card(page, 'Accounts are reviewed').locator('textarea');
  await box.fill('Reviews are yearly, not quarterly.');
  await page.goto('/exceptions');
  await waitLoaded(page);
  const got = await snapshot(page);
  assert.equal(got.search, '?key=1&partial=1');
  assert.equal(got.step, 'exceptions');
  assert.equal(await card(page, 'Accounts are reviewed').locator('textarea').inputValue(), 'Reviews are yearly, not quarterly.');
  assert.deepEqual(JSON.parse(got.descriptions), { 1: 'Reviews are yearly, not quarterly.' });

  const fresh = await openTab('/exceptions');
  const empty = await snapshot(fresh);
  assert.deepEqual([empty.search, empty.exercise, empty.descriptions, empty.selected], ['', null, null, '0 selected']);
  await fresh.close();
  await page.close();
});

test('a partial exception\'s description: Full hides it and keeps it, leaving the set drops it', async () => {
  const page = await openTab('/exceptions?key=1&key=2&partial=1');
  const exception = card(page, 'Accounts are reviewed');
  const description = exception.locator('.description');
  await exception.locator('textarea').fill('Half of it.');
  await exception.locator('select.kind').selectOption('full');
  assert.equal(await description.isHidden(), true);
  assert.equal((await snapshot(page)).search, '?key=1&key=2');
  // The list's choice for the same NFR follows the panel's.
  assert.equal(await row(page, 'Accounts are reviewed').locator('select.kind').inputValue(), 'full');
  await row(page, 'Accounts are reviewed').locator('select.kind').selectOption('partial');
  assert.equal(await description.isVisible(), true);
  assert.equal(await exception.locator('textarea').inputValue(), 'Half of it.');
  assert.equal((await snapshot(page)).search, '?key=1&key=2&partial=1');
  // A full exception keeps its text in the tab while it stays selected.
  await exception.locator('select.kind').selectOption('full');
  assert.deepEqual(JSON.parse((await snapshot(page)).descriptions), { 1: 'Half of it.' });
  await exception.locator('button.remove').click();
  const gone = await snapshot(page);
  assert.deepEqual([gone.search, gone.descriptions, gone.selected], ['?key=2', null, '1 selected']);
  await page.close();
});

test('a description is cleaned of CR and control characters and cut at 1000 code points as it is typed', async () => {
  const page = await openTab('/exceptions?key=1&partial=1');
  const box = card(page, 'Accounts are reviewed').locator('textarea');
  const typed = 'a\r\nb\rc\u0001d\u007f\u0085e\tf' + '😀'.repeat(1200);
  await box.evaluate((node, text) => {
    node.value = text;
    node.dispatchEvent(new Event('input', { bubbles: true }));
  }, typed);
  const want = 'a\nb\ncde\tf' + '😀'.repeat(1000 - 'a\nb\ncde\tf'.length);
  assert.equal(Array.from(want).length, 1000);
  assert.equal(await box.inputValue(), want);
  assert.deepEqual(JSON.parse((await snapshot(page)).descriptions), { 1: want });
  await page.close();
});

test('a stored description that begins with a line break keeps it', async () => {
  const page = await e2e.browser.context.newPage();
  await page.goto('/exceptions?other=1');
  await waitLoaded(page);
  // The load's own write comes after its frame; storage set before it would
  // be written over when the page is left.
  await page.evaluate(() => exerciseWritten());
  await page.evaluate(() => {
    sessionStorage.setItem('exceptions.exercise', 'key=1&partial=1');
    sessionStorage.setItem('exceptions.descriptions', JSON.stringify({ ' 1 ': '\n\nsecond line', 2: 'not selected', 4: 7 }));
  });
  await page.goto('/exceptions');
  await waitLoaded(page);
  assert.equal(await card(page, 'Accounts are reviewed').locator('textarea').inputValue(), '\n\nsecond line');
  assert.deepEqual(JSON.parse((await snapshot(page)).descriptions), { 1: '\n\nsecond line' });
  await page.close();
});

test('two catalog rows whose keys differ only by blanks count once', async () => {
  const duplicate = async (page) => {
    await page.route('**/security-nfrs/data', async (route) => {
      const response = await route.fetch();
      const items = await response.json();
      const first = items.find((item) => item.key === '1');
      items.push({ ...first, key: ' 1 ', summary: 'Accounts are reviewed again', weight: 1 });
      await route.fulfill({ response, json: items });
    });
  };
  const page = await openTab('/exceptions', { route: duplicate });
  let got = await snapshot(page);
  assert.deepEqual([got.scopeLine, got.rows], ['Scope: 5 of 5 Security NFRs', 6]);
  await page.click('#exceptionsStepBtn');
  await row(page, 'Accounts are reviewed again').locator('input.tick').click();
  // Both rows are the one NFR: both ticked, one exception, one key.
  assert.equal(await row(page, 'Accounts are reviewed').first().locator('input.tick').isChecked(), true);
  got = await snapshot(page);
  assert.deepEqual([got.selected, got.search], ['1 selected', '?key=1']);
  await page.click('#selectFilteredBtn');
  assert.equal((await snapshot(page)).selected, '5 selected');
  await page.click('#scopeStepBtn');
  await row(page, 'Accounts are reviewed again').locator('input.tick').click();
  got = await snapshot(page);
  assert.equal(got.scopeLine, 'Scope: 4 of 5 Security NFRs');
  assert.equal(await row(page, 'Accounts are reviewed').first().locator('input.tick').isChecked(), false);
  assert.equal(got.search, '?scope=2&scope=4&scope=a%2Fb+c%26%3Cx%3E&scope=constructor&key=2&key=4&key=a%2Fb+c%26%3Cx%3E&key=constructor');
  await page.close();
});

test('the filter, Select All and Clear Filtered work on what the list shows', async () => {
  const page = await openTab('/exceptions');
  const domains = await page.locator('#domainFilter option').allTextContents();
  // Sorted ignoring case, so the two spellings of one domain keep the catalog's order.
  assert.deepEqual(domains, ['All Domains', 'Identity', 'identity', 'Logging', 'Network']);
  await page.selectOption('#domainFilter', 'Identity');
  // The domain matches without regard to case: "identity" and "Identity".
  assert.equal((await snapshot(page)).rows, 2);
  await page.fill('#searchInput', '  prototype ');
  assert.equal((await snapshot(page)).rows, 1);
  await page.click('#clearFilteredBtn');
  assert.equal((await snapshot(page)).search, '?scope=1&scope=2&scope=4&scope=a%2Fb+c%26%3Cx%3E');
  await page.fill('#searchInput', 'no such thing');
  assert.equal((await snapshot(page)).list, 'No Security NFRs match the current filter.');
  await page.fill('#searchInput', '');
  await page.selectOption('#domainFilter', '');
  await page.click('#exceptionsStepBtn');
  assert.equal((await snapshot(page)).rows, 4, 'the exceptions step lists the scope only');
  await page.fill('#searchInput', 'a/b');
  await page.click('#selectFilteredBtn');
  assert.equal((await snapshot(page)).search, '?scope=1&scope=2&scope=4&scope=a%2Fb+c%26%3Cx%3E&key=a%2Fb+c%26%3Cx%3E');
  await page.close();
});

test('the right-hand panel: one NFR with its linked requirements, then the exception set in the selected order', async () => {
  const page = await openTab('/exceptions');
  assert.equal(await page.locator('#selectedList').textContent(), 'Click a Security NFR in the list to see its detail here.');
  await row(page, 'Accounts are reviewed').click();
  const detail = await page.locator('#selectedList').evaluate((node) => ({
    link: [node.querySelector('h3 a').getAttribute('href'), node.querySelector('h3 a').target, node.querySelector('h3 a').rel],
    meta: node.querySelector('.meta').textContent,
    sections: Array.from(node.querySelectorAll('.detail-body'), (s) => [s.querySelector('h4').textContent, s.querySelector('.text').textContent]),
    requirements: Array.from(node.querySelectorAll('.requirement-card'), (c) => Array.from(c.children, (child) => child.textContent)),
    links: Array.from(node.querySelectorAll('.requirement-card a'), (a) => [a.getAttribute('href'), a.target, a.rel]),
  }));
  assert.deepEqual(detail, {
    link: ['/security-nfrs/detail/1', '_blank', 'noopener noreferrer'],
    meta: 'Key: 1 | Type: N/A | Domain: Identity | Weight: 5',
    sections: [['NIST Mapping', 'AC-2, AC-3'], ['Description', 'N/A'], ['Additional Details', 'N/A'], ['Implementation', 'N/A']],
    requirements: [
      ['AC-2 - Account <Management> & "Review"', 'C | I'],
      [`AC-3 - Access Enforcement ${injected}`, 'A', `Enforce approved authorizations.\n${injected}`],
    ],
    links: [['/requirements/detail/AC-2', '_blank', 'noopener noreferrer'], ['/requirements/detail/AC-3', '_blank', 'noopener noreferrer']],
  });
  await row(page, 'Prototype keys').click();
  assert.deepEqual(await page.locator('#selectedList .requirement-card').allTextContents(),
    ['NoneNo linked requirements found for this Security NFR.']);

  await page.click('#exceptionsStepBtn');
  for (const summary of ['Prototype keys', 'Tom &', 'Events are logged', 'Accounts are reviewed']) {
    await row(page, summary).locator('input.tick').click();
  }
  const cards = await page.locator('#selectedList .exception-card').evaluateAll((nodes) => nodes.map((node) => [
    node.querySelector('h3 a').textContent, node.querySelector('h3 a').getAttribute('href'), node.querySelector('.meta').textContent,
  ]));
  assert.deepEqual(cards, [
    ['Accounts are reviewed', '/security-nfrs/detail/1', 'Domain: Identity | Weight: 5'],
    ['Events are logged', '/security-nfrs/detail/2', 'Domain: Logging | Weight: 3'],
    ['Tom & "Jerry" <b>bold</b>', '/security-nfrs/detail/a%2Fb%20c%26%3Cx%3E', 'Domain: N/A | Weight: 2'],
    [`Prototype keys ${injected}`, '/security-nfrs/detail/constructor', 'Domain: identity | Weight: 1'],
  ]);
  const box = card(page, 'Accounts are reviewed').locator('textarea');
  await card(page, 'Accounts are reviewed').locator('select.kind').selectOption('partial');
  assert.deepEqual(await box.evaluate((node) => [node.maxLength, node.rows, node.placeholder]),
    [1000, 3, 'What is met and what is not. It goes into the Comments column of the workbook.']);
  assert.equal(await card(page, 'Accounts are reviewed').locator('.description > span').textContent(), 'Description of the partial exception');
  assert.equal((await snapshot(page)).selected, '4 selected');
  await page.click('#clearAllBtn');
  const cleared = await snapshot(page);
  assert.deepEqual([cleared.search, cleared.selected], ['', '0 selected']);
  assert.equal(await page.locator('#selectedList').textContent(), 'No Security NFRs selected.');
  await page.close();
});

// A tick changes only its own row and card; after every step of a run of
// ticks, unticks and kind changes the page must read as a full redraw of
// the same exercise would have it: the address, the tab's storage, the
// panel's cards in the selected order with their kinds, and the rows.
test('a run of ticks and unticks keeps the address, the storage and the panel as a full redraw has them', async () => {
  const awkward = 'a%2Fb+c%26%3Cx%3E';
  const scope = `scope=1&scope=2&scope=4&scope=${awkward}`;
  const page = await openTab(`/exceptions?${scope}`);
  const tick = (summary) => row(page, summary).locator('input.tick').click();
  const kind = (summary, value) => card(page, summary).locator('select.kind').selectOption(value);
  const steps = [
    { why: 'a first exception', act: () => tick('Links are encrypted'), search: `?${scope}&key=4`, cards: ['Links are encrypted'] },
    { why: 'one before it', act: () => tick('Accounts are reviewed'), search: `?${scope}&key=1&key=4`, cards: ['Accounts are reviewed', 'Links are encrypted'] },
    { why: 'one after both', act: () => tick('Tom &'), search: `?${scope}&key=1&key=4&key=${awkward}`, cards: ['Accounts are reviewed', 'Links are encrypted', 'Tom &'] },
    { why: 'a partial one', act: () => kind('Links are encrypted', 'partial'), search: `?${scope}&key=1&key=4&key=${awkward}&partial=4`, cards: ['Accounts are reviewed', 'Links are encrypted', 'Tom &'] },
    { why: 'the first one unticked', act: () => tick('Accounts are reviewed'), search: `?${scope}&key=4&key=${awkward}&partial=4`, cards: ['Links are encrypted', 'Tom &'] },
    { why: 'one between the others', act: () => tick('Events are logged'), search: `?${scope}&key=2&key=4&key=${awkward}&partial=4`, cards: ['Events are logged', 'Links are encrypted', 'Tom &'] },
    { why: 'the partial one unticked', act: () => tick('Links are encrypted'), search: `?${scope}&key=2&key=${awkward}`, cards: ['Events are logged', 'Tom &'] },
    { why: 'and ticked again, now full', act: () => tick('Links are encrypted'), search: `?${scope}&key=2&key=4&key=${awkward}`, cards: ['Events are logged', 'Links are encrypted', 'Tom &'] },
    { why: 'the last one unticked', act: () => tick('Tom &'), search: `?${scope}&key=2&key=4`, cards: ['Events are logged', 'Links are encrypted'] },
    {
      why: 'an exception taken out of scope on the scope step',
      act: async () => { await page.click('#scopeStepBtn'); await tick('Events are logged'); },
      search: `?scope=1&scope=4&scope=${awkward}&key=4`,
    },
    { why: 'a new NFR put in scope', act: () => tick('Prototype keys'), search: `?scope=1&scope=4&scope=${awkward}&scope=constructor&key=4` },
    {
      why: 'back on the exceptions step, one more',
      act: async () => { await page.click('#exceptionsStepBtn'); await tick('Prototype keys'); },
      search: `?scope=1&scope=4&scope=${awkward}&scope=constructor&key=4&key=constructor`, cards: ['Links are encrypted', 'Prototype keys'],
    },
  ];
  const panelOf = () => page.evaluate(() => ({
    count: document.getElementById('selectedCount').textContent,
    cards: Array.from(document.querySelectorAll('#selectedList > *'), (node) => [
      node.className, node.querySelector('h3 a')?.textContent ?? node.textContent, node.querySelector('select.kind')?.value ?? null,
      node.querySelector('.description')?.hidden ?? null, node.querySelectorAll('.requirement-card').length,
    ]),
    rows: Array.from(document.querySelectorAll('#nfrList .nfr-row'), (node) => [
      node.querySelector('input.tick').checked, node.querySelector('select.kind:not([hidden])')?.value ?? null,
    ]),
  }));
  for (const step of steps) {
    await step.act();
    const got = await snapshot(page);
    assert.equal(got.search, step.search, `${step.why}: the address`);
    assert.equal(got.exercise, step.search.slice(1), `${step.why}: the tab's storage`);
    const oracle = await page.evaluate(() => exerciseQueryOf(state.items, state.scope, selectedInOrder(state.selected), state.partial));
    assert.equal(oracle, step.search.slice(1), `${step.why}: the address from the whole exercise`);
    const kept = await panelOf();
    if (step.cards) {
      assert.equal(kept.cards.length, step.cards.length, `${step.why}: the cards`);
      step.cards.forEach((summary, i) => assert.ok(kept.cards[i][1].startsWith(summary), `${step.why}: card ${i + 1} is ${summary}`));
      assert.equal(kept.count, `${step.cards.length} selected`, step.why);
    }
    // The same page drawn whole from the same state.
    const redrawn = await page.evaluate(() => {
      drawn.cardsByKey = new Map();
      drawn.rows = new Map();
      render();
      writeExercise();
      return window.location.search;
    });
    assert.equal(redrawn, step.search, `${step.why}: a full redraw writes the same address`);
    assert.deepEqual(await panelOf(), kept, `${step.why}: a full redraw draws the same panel and rows`);
  }
  await page.close();
});

test('no catalog text runs as script', async () => {
  const page = await openTab('/exceptions');
  await row(page, 'Prototype keys').click();
  await page.click('#exceptionsStepBtn');
  await page.click('#selectFilteredBtn');
  await row(page, 'Accounts are reviewed').locator('select.kind').selectOption('partial');
  await row(page, 'Prototype keys').locator('select.kind').selectOption('partial');
  await page.click('#scopeStepBtn');
  await row(page, 'Prototype keys').click();
  assert.equal(await page.locator('#selectedList .detail-body .text').nth(1).textContent(),
    `<script>window.__injected = 99</script>${injected}`);
  const got = await page.evaluate(() => ({
    injected: window.__injected ?? null,
    images: document.querySelectorAll('main img').length,
    scripts: document.querySelectorAll('main script').length,
  }));
  assert.deepEqual(got, { injected: null, images: 0, scripts: 0 });
  await page.close();
});

test('Open Details and Print Details open the detail address in a new tab without opener or referrer', async () => {
  const page = await openTab('/exceptions');
  const alerts = [];
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    dialog.dismiss();
  });
  await page.click('#exceptionsStepBtn');
  await page.click('#openDetailsBtn');
  await page.click('#printDetailsBtn');
  assert.deepEqual(alerts, [
    'Select at least one Security NFR before opening the detail page.',
    'Select at least one Security NFR before printing.',
  ]);
  await page.click('#scopeStepBtn');
  await row(page, 'Links are encrypted').locator('input.tick').click();
  await page.click('#exceptionsStepBtn');
  await row(page, 'Tom &').locator('input.tick').click();
  await row(page, 'Accounts are reviewed').locator('input.tick').click();
  await row(page, 'Accounts are reviewed').locator('select.kind').selectOption('partial');
  // The detail page is not this test's: a stand-in answers its address.
  const detail = '**/exceptions/detail?**';
  await e2e.browser.context.route(detail, (route) => route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>detail</title>' }));
  const opened = [];
  for (const button of ['#openDetailsBtn', '#printDetailsBtn']) {
    const [tab] = await Promise.all([e2e.browser.context.waitForEvent('page'), page.click(button)]);
    await tab.waitForURL('**/exceptions/detail?**');
    const url = new URL(tab.url());
    opened.push([url.pathname + url.search, await tab.evaluate(() => [window.opener, document.referrer])]);
    await tab.close();
  }
  await e2e.browser.context.unroute(detail);
  const address = '/exceptions/detail?key=1&key=a%2Fb+c%26%3Cx%3E&partial=1&scope=1&scope=2&scope=a%2Fb+c%26%3Cx%3E&scope=constructor';
  assert.deepEqual(opened, [[address, [null, '']], [address + '&print=1', [null, '']]]);
  await page.close();
});

test('the address taken to the report page in the same tab shows the same exceptions', async () => {
  const page = await openTab('/exceptions' + query([['scope', '1'], ['scope', '2'], ['scope', awkwardKey], ['key', '1'], ['key', awkwardKey], ['partial', '1']]));
  await row(page, 'Events are logged').locator('input.tick').click();
  assert.equal((await snapshot(page)).selected, '3 selected');
  await page.goto('/reports');
  await page.waitForURL((url) => url.search !== '');
  const exceptions = await page.locator('main .reports tr', { has: page.locator('td', { hasText: /^Exceptions$/ }) })
    .locator('td').nth(1).textContent();
  assert.equal(exceptions, '3');
  await page.close();
});

// Exports the page's scope; resolves with the file's name and text.
async function exportScope(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportScopeBtn')]);
  const stream = await download.createReadStream();
  let text = '';
  for await (const chunk of stream) text += chunk;
  return { name: download.suggestedFilename(), text };
}

function chooseFile(page, name, text, mimeType = 'application/json') {
  return page.setInputFiles('#importScopeFile', { name, mimeType, buffer: Buffer.from(text, 'utf8') });
}

test('an exported scope file imports back to the same scope and drops exceptions outside it', async () => {
  const page = await openTab('/exceptions' + query([['scope', '1'], ['scope', awkwardKey], ['scope', 'constructor'], ['key', 'constructor'], ['partial', 'constructor']]));
  await page.click('#scopeStepBtn');
  const file = await exportScope(page);
  assert.match(file.name, /^security-nfr-scope-\d{4}-\d{2}-\d{2}\.json$/);
  assert.equal((await snapshot(page)).status, `Scope exported to ${file.name}: 3 of 5 Security NFRs in scope.`);
  const parsed = JSON.parse(file.text);
  assert.deepEqual(parsed.scope.map((entry) => [entry.key, entry.in_scope]),
    [['1', true], ['2', false], ['4', false], [awkwardKey, true], ['constructor', true]]);
  assert.equal(parsed.exported_at.slice(0, 10), file.name.slice(19, 29));

  // Another scope, an exception in it and one outside the file's scope.
  await page.click('#selectFilteredBtn');
  await page.click('#exceptionsStepBtn');
  await row(page, 'Events are logged').locator('input.tick').click();
  await page.click('#scopeStepBtn');
  const before = await snapshot(page);
  assert.equal(before.search, '?key=2&key=constructor&partial=constructor');

  const refusals = [
    ['scope.txt', file.text, 'application/json', 'Scope not imported: the file is not a .json file.'],
    ['scope.json', file.text, 'text/plain', 'Scope not imported: the file is not a JSON file.'],
    ['scope.json', '', 'application/json', 'Scope not imported: the file is empty.'],
    ['scope.json', file.text.replace('"in_scope": false', '"in_scope": true'), 'application/json',
      'Scope not imported: the file has been changed since it was exported.'],
  ];
  for (const [name, text, type, status] of refusals) {
    await chooseFile(page, name, text, type);
    await page.waitForFunction((want) => document.getElementById('status').textContent === want, status);
    const now = await snapshot(page);
    assert.deepEqual([now.search, now.exercise], [before.search, before.exercise], name);
  }

  await chooseFile(page, file.name, file.text);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Scope imported'));
  const after = await snapshot(page);
  assert.equal(after.status, 'Scope imported: 3 of 5 Security NFRs in scope.');
  assert.equal(after.search, '?scope=1&scope=a%2Fb+c%26%3Cx%3E&scope=constructor&key=constructor&partial=constructor');
  assert.deepEqual([after.step, after.scopeLine], ['scope', 'Scope: 3 of 5 Security NFRs']);
  // The same file chosen again is a new choice.
  await page.evaluate(() => { document.getElementById('status').textContent = ''; });
  await chooseFile(page, file.name, file.text);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Scope imported'));
  await page.close();
});

test('a catalog that fails to load leaves the address and the tab\'s storage as they were, and the scope buttons refuse', async () => {
  const page = await openTab('/exceptions?key=1&partial=1');
  await card(page, 'Accounts are reviewed').locator('textarea').fill('Kept.');
  const kept = await snapshot(page);
  await page.addInitScript(() => {
    window.__objectURLs = 0;
    const create = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
      // The page's catalog reader makes its worker from a script Blob.
      if (blob.type !== 'text/javascript') window.__objectURLs += 1;
      return create(blob);
    };
  });
  await page.route('**/security-nfrs/links/data', (route) => route.fulfill({ status: 500, body: '{"error":"boom"}' }));
  await page.goto('/exceptions');
  await waitLoaded(page);
  let got = await snapshot(page);
  assert.equal(got.status, 'Failed to load Exceptions datasets: /security-nfrs/links/data HTTP 500');
  assert.equal(got.list, 'Could not load Security NFR dataset.');
  assert.deepEqual([got.search, got.exercise, got.descriptions], ['', kept.exercise, kept.descriptions]);

  await page.click('#exportScopeBtn');
  assert.equal(await page.evaluate(() => window.__objectURLs), 0);
  await page.click('#importScopeBtn');
  assert.equal((await snapshot(page)).status, 'Scope not imported: the catalog is not loaded.');
  await page.evaluate(() => { document.getElementById('status').textContent = ''; });
  await chooseFile(page, 'scope.json', '{}');
  await page.waitForFunction(() => document.getElementById('status').textContent !== '');
  assert.equal((await snapshot(page)).status, 'Scope not imported: the catalog is not loaded.');
  // Clear All sits in the bar of the exceptions step, hidden here.
  for (const button of ['#exceptionsStepBtn', '#selectFilteredBtn', '#clearFilteredBtn', '#clearAllBtn']) {
    await page.locator(button).dispatchEvent('click');
  }
  got = await snapshot(page);
  assert.deepEqual([got.search, got.exercise, got.descriptions], ['', kept.exercise, kept.descriptions]);

  // The catalog back: the plain address comes back to the kept exercise.
  await page.unroute('**/security-nfrs/links/data');
  await page.goto('/exceptions');
  await waitLoaded(page);
  got = await snapshot(page);
  assert.equal(got.search, '?key=1&partial=1');
  assert.equal(await card(page, 'Accounts are reviewed').locator('textarea').inputValue(), 'Kept.');
  await page.close();
});

test('a page whose Security NFR catalog is empty writes neither address nor storage', async () => {
  const page = await openTab('/exceptions?key=1');
  const kept = await snapshot(page);
  await page.route('**/security-nfrs/data', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
  await page.goto('/exceptions');
  await waitLoaded(page);
  const got = await snapshot(page);
  assert.equal(got.status, 'Nothing to analyse yet. Import the Security NFRs (security_nfrs.json, in the Security NFR Editor) with Import JSON.');
  assert.deepEqual([got.search, got.exercise], ['?key=1', kept.exercise], 'the stored exercise still restores the address');
  await page.close();
});

test('a tab whose storage refuses every call keeps the exercise in the address alone', async () => {
  const page = await e2e.browser.context.newPage();
  await page.addInitScript(() => {
    for (const name of ['getItem', 'setItem', 'removeItem']) {
      Storage.prototype[name] = () => {
        throw new DOMException('blocked', 'SecurityError');
      };
    }
  });
  await page.goto('/exceptions?key=1&partial=1');
  await waitLoaded(page);
  await card(page, 'Accounts are reviewed').locator('textarea').fill('Only in the page.');
  await row(page, 'Events are logged').locator('input.tick').click();
  await page.evaluate(() => exerciseWritten());
  const got = await page.evaluate(() => ({
    search: window.location.search,
    status: document.getElementById('status').textContent,
    description: state.descriptions.get('1'),
  }));
  assert.deepEqual(got, {
    search: '?key=1&key=2&partial=1',
    status: 'Step 2 of 2: tick the Security NFRs of the scope that the system does not meet.',
    description: 'Only in the page.',
  });
  await page.close();
});

// Every address write of a page from its start, as the address it wrote.
async function tabCountingWrites(address, { route } = {}) {
  const page = await e2e.browser.context.newPage();
  await page.addInitScript(() => {
    window.__writes = [];
    const replace = history.replaceState.bind(history);
    history.replaceState = (data, title, url) => {
      window.__writes.push(String(url));
      return replace(data, title, url);
    };
  });
  if (route) await route(page);
  await page.goto(address);
  await waitLoaded(page);
  await page.evaluate(() => exerciseWritten());
  return page;
}

// Ticks the rows of `summaries` in one go, in the page, and reads at once
// what the page shows and what it has written.
function tickAll(page, summaries, then = '') {
  return page.evaluate(([wanted, after]) => {
    const writes = window.__writes.length;
    // Kept in the page so that a later read counts from the burst's start,
    // whatever the write that may land between two evaluations.
    window.__burstStart = writes;
    for (const summary of wanted) {
      const row = Array.from(document.querySelectorAll('#nfrList .nfr-row'))
        .find((node) => node.querySelector('strong').textContent.startsWith(summary));
      row.querySelector('input.tick').click();
    }
    if (after !== '') document.querySelector(after).click();
    return {
      cards: Array.from(document.querySelectorAll('#selectedList .exception-card h3'), (node) => node.textContent),
      count: document.getElementById('selectedCount').textContent,
      search: window.location.search,
      exercise: sessionStorage.getItem('exceptions.exercise'),
      writes: window.__writes.length - writes,
    };
  }, [summaries, then]);
}

test('a burst of ticks shows at once and is written once, after it is drawn', async () => {
  const page = await tabCountingWrites('/exceptions?scope=1&scope=2&scope=4');
  const burst = ['Links are encrypted', 'Accounts are reviewed', 'Events are logged'];
  const drawnAtOnce = await tickAll(page, burst);
  assert.deepEqual(drawnAtOnce, {
    cards: ['Accounts are reviewed', 'Events are logged', 'Links are encrypted'], count: '3 selected',
    search: '?scope=1&scope=2&scope=4', exercise: 'scope=1&scope=2&scope=4', writes: 0,
  });
  const written = await page.evaluate(async () => {
    await exerciseWritten();
    return { writes: window.__writes.length - window.__burstStart, search: window.location.search };
  });
  assert.deepEqual(written, { writes: 1, search: '?scope=1&scope=2&scope=4&key=1&key=2&key=4' });
  assert.equal((await snapshot(page)).exercise, 'scope=1&scope=2&scope=4&key=1&key=2&key=4');
  await page.close();
});

test('what is still to be written is written before the page is left or hands the exercise on', async () => {
  const want = 'scope=1&scope=2&scope=4&key=2&key=4';
  const cases = [
    { why: 'Open Details', then: '#openDetailsBtn', opens: `/exceptions/detail?key=2&key=4&scope=1&scope=2&scope=4` },
    { why: 'Print Details', then: '#printDetailsBtn', opens: `/exceptions/detail?key=2&key=4&scope=1&scope=2&scope=4&print=1` },
    { why: 'a link to another page', then: 'a[href="/reports/exceptions-workbook"]', leaves: true },
  ];
  for (const { why, then, opens, leaves } of cases) {
    const page = await tabCountingWrites('/exceptions?scope=1&scope=2&scope=4');
    const opened = opens ? e2e.browser.context.waitForEvent('page') : null;
    if (opens) await page.evaluate(() => { window.print = () => {}; });
    const left = leaves ? page.waitForURL('**/reports/exceptions-workbook') : null;
    const got = await tickAll(page, ['Links are encrypted', 'Events are logged'], then);
    if (opens) {
      assert.deepEqual([got.search, got.exercise, got.writes], [`?${want}`, want, 1], `${why}: written before the other page opens`);
      const other = await opened;
      assert.equal(new URL(other.url()).pathname + new URL(other.url()).search, opens, why);
      await other.close();
    } else {
      await left;
      // The workbook page reads the tab's exercise for its second download.
      await page.locator('#sessionDownload').waitFor();
      assert.equal(await page.evaluate(() => sessionStorage.getItem('exceptions.exercise')), want, why);
      assert.equal(await page.locator('#sessionDownload').getAttribute('href'), `/reports/exceptions-workbook/download?${want}`, why);
    }
    await page.close();
  }

  // Leaving by the address bar: the page is hidden with the write still to come.
  const page = await tabCountingWrites('/exceptions?scope=1&scope=2&scope=4');
  await page.evaluate(() => {
    for (const row of Array.from(document.querySelectorAll('#nfrList .nfr-row')).slice(0, 2)) row.querySelector('input.tick').click();
    window.location.assign('/exceptions/detail');
  });
  await page.waitForURL('**/exceptions/detail');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('exceptions.exercise')), 'scope=1&scope=2&scope=4&key=1&key=2');
  await page.goBack();
  await waitLoaded(page);
  assert.equal((await snapshot(page)).search, '?scope=1&scope=2&scope=4&key=1&key=2');
  await page.close();
});

test('an NFR ticked again keeps the place its identifier and key give it among tied identifiers', async () => {
  // Three NFRs whose identifiers read as the same number, with keys the
  // locale's numeric order holds equal ("T-1" and "T-01").
  const tied = async (page) => {
    await page.route('**/security-nfrs/data', async (route) => {
      const response = await route.fetch();
      const items = await response.json();
      for (const [key, id] of [['T-1', '50'], ['T-01', '50'], ['T-1a', '050']]) {
        items.push({ key, id, summary: `Tied ${key} NFR`, issue_type: '', domain: 'Tied', weight: 1 });
      }
      await route.fulfill({ response, json: items });
    });
  };
  const order = '?key=T-01&key=T-1&key=T-1a';
  const cards = ['Tied T-01 NFR', 'Tied T-1 NFR', 'Tied T-1a NFR'];
  const cases = [
    { address: '?key=T-1&key=T-01&key=T-1a', again: 'Tied T-1 NFR' },
    { address: '?key=T-1&key=T-01&key=T-1a', again: 'Tied T-01 NFR' },
    { address: '?key=T-1a&key=T-1&key=T-01', again: 'Tied T-1a NFR' },
    { address: '?key=T-1a&key=T-01&key=T-1', again: 'Tied T-01 NFR' },
  ];
  for (const { address, again } of cases) {
    const page = await openTab(`/exceptions${address}`, { route: tied });
    assert.equal((await snapshot(page)).search, order, `${address}: loaded`);
    await row(page, again).locator('input.tick').click();
    await row(page, again).locator('input.tick').click();
    const got = await snapshot(page);
    assert.equal(got.search, order, `${address}, ${again} ticked again: the address`);
    assert.deepEqual(await page.locator('#selectedList .exception-card h3').allTextContents(), cards, `${address}, ${again} ticked again: the cards`);
    await page.close();
  }
});
