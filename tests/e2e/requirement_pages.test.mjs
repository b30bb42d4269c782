// The requirement database page, the requirement editor and the linked
// Security NFRs of the detail page, in Chromium over a real server holding
// the harness fixture plus records whose texts and keys are awkward on
// purpose: markup in names, threats and appendix values, a threat with a
// comma, appendix values of every JSON kind, NFRs keyed like Object's own
// members.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openServerAndBrowser, repoRoot, startServer } from './harness.mjs';

const fixtures = `${repoRoot}/tests/e2e/fixtures`;

// An injected script would set this flag; it must stay unset everywhere.
const injected = '<img src=x onerror=window.__vesk_injected=1>';

// Written as JSON text: an object literal in this file would turn "__proto__" into a prototype.
const extraRequirements = JSON.parse(`{
  "SI-10": {
    "nist": {"control_id": "SI-10", "name": ${JSON.stringify(`${injected} Input "Validation" & more`)},
             "threats": ["Spoofing", "Tampering, with a comma", ${JSON.stringify(injected)}],
             "baselines": {"low": true, "high": true},
             "cia": {"confidentiality": true, "integrity": false, "availability": true, "justification": "Checked <b>input</b>"},
             "nist_requirements": "Check every input.\\nReject the rest.", "nist_discussion": "Discussed at length."},
    "appendix": {
      "Count": 42,
      "Ratio": 2.5,
      "List": ["a", 1, null, true],
      "Object": {"b": 1, "a": "<x>"},
      "Nothing": null,
      "__proto__": "a field named like the prototype",
      "Control Notes": ${JSON.stringify(injected)},
      "control enhancements": "lower case",
      "Étude": "accented",
      "Functional Requirements": "one; two\\r\\nthree;;"
    }
  },
  "AC-2.1": {
    "nist": {"control_id": "AC-2.1", "name": "Automated Account Management", "threats": [],
             "baselines": {"moderate": true, "high": true}}
  }
}`);

const extraNFRs = JSON.parse(`{
  "constructor": {"Summary": ${JSON.stringify(`${injected} validates`)}, "ID": "3", "Domain": "Input", "Weight": 3,
                  "NIST Mapping": "SI-10, AC-2"},
  "__proto__": {"Summary": "Prototype-keyed", "ID": "10", "Domain": "Input", "Weight": 3, "NIST Mapping": "SI-10, ZZ-99"},
  "toString": {"Summary": "Maps nothing", "ID": "11", "Domain": "None", "Weight": 1, "NIST Mapping": ""}
}`);

async function mergedFixture(file, extra) {
  const base = JSON.parse(await readFile(`${fixtures}/${file}`, 'utf8'));
  for (const [key, value] of Object.entries(extra)) Object.defineProperty(base, key, { value, enumerable: true });
  return JSON.stringify(base, null, 2);
}

const e2e = openServerAndBrowser({}, { ready: loadFixtures });

// Browsers of their own for pages with a paused clock: a clock is installed
// for the whole browser context, and the other tests need timers that run.
const clockBrowsers = [];
let requirementFile;
let nfrFile;

async function api(path, options) {
  const res = await fetch(e2e.server.url(path), options);
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

async function importCatalogs() {
  for (const [path, body] of [['/requirements/import', requirementFile], ['/security-nfrs/import', nfrFile]]) {
    const res = await api(path, { method: 'POST', body });
    assert.equal(res.status, 200, JSON.stringify(res.body));
  }
}

async function loadFixtures() {
  requirementFile = await mergedFixture('nist_requirements.json', extraRequirements);
  nfrFile = await mergedFixture('security_nfrs.json', extraNFRs);
  await importCatalogs();
}

after(async () => {
  for (const own of clockBrowsers) await own.close();
});

// A fresh tab that records the requests it sends, by path and query.
async function openPage(path, { clock = false } = {}) {
  let context = e2e.browser.context;
  if (clock) {
    const own = await launchBrowser({ baseURL: e2e.server.baseURL });
    clockBrowsers.push(own);
    context = own.context;
  }
  const page = await context.newPage();
  const requests = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    requests.push({ method: request.method(), path: url.pathname, query: url.search, request });
  });
  if (clock) {
    // Paused: timers fire only when a test moves the clock on.
    const now = Date.now();
    await page.clock.install({ time: now });
    await page.clock.pauseAt(now + 1000);
  }
  await page.goto(path);
  return { page, requests };
}

const sent = (requests, path, method = 'GET') => requests.filter((r) => r.path === path && r.method === method);

async function assertNothingInjected(page) {
  assert.equal(await page.evaluate(() => window.__vesk_injected), undefined, 'an injected script ran');
  assert.equal(await page.locator('main img').count(), 0, 'data became markup');
}

async function rowIDs(page) {
  return page.locator('#rows .row .row-id').allTextContents();
}

async function dbLoaded(page) {
  await page.locator('#status', { hasText: /^Showing \d+ requirements$/ }).waitFor();
}

const exactly = (textValue) => new RegExp(`^${textValue.replace(/[()[\]\\.*+?^$|{}]/g, '\\$&')}$`);

// The list row of requirement `id`, on either page.
const rowFor = (page, id) => page.locator('#rows .row', { has: page.locator('.row-id', { hasText: exactly(id) }) });

// Selects `id` on the database page and waits for its record.
async function selectRecord(page, id) {
  await rowFor(page, id).click();
  await page.locator('#detail .record-id', { hasText: exactly(id) }).waitFor();
}

const allIDs = ['AC-2', 'AC-2(1)', 'AC-3', 'AU-2', 'SC-7', 'SC-8', 'SI-10'];

describe('requirement database page', () => {
  test('the list is drawn from the slim catalog and the first requirement is selected', async () => {
    const { page, requests } = await openPage('/requirements');
    await dbLoaded(page);
    assert.equal(await page.title(), 'VESK Requirement Database · VESK');
    assert.deepEqual(await rowIDs(page), allIDs);
    assert.deepEqual(sent(requests, '/requirements/data').map((r) => r.query), ['?slim=1']);
    assert.equal(await page.locator('#status').textContent(), 'Showing 7 requirements');
    assert.equal(await page.locator('#selectionSummary').textContent(), 'Selected: AC-2');
    assert.deepEqual(await page.locator('#rows .row.active .row-id').allTextContents(), ['AC-2']);

    const row = rowFor(page, 'SI-10');
    assert.deepEqual(await row.locator('.tag').allTextContents(), [
      'SI', 'Requirement', 'Low', 'High', 'C', 'A', injected, 'Spoofing', 'Tampering, with a comma',
    ]);
    assert.equal(await row.locator('.row-name').textContent(),
      `${injected} Input "Validation" & more (System and Information Integrity)`);
    const enhancement = rowFor(page, 'AC-2(1)');
    assert.deepEqual(await enhancement.locator('.tag').allTextContents(),
      ['AC', 'Requirement Enhancement', 'Moderate', 'High', 'No CIA flag', 'No STRIDE mapping']);
    assert.equal(await enhancement.locator('xpath=..').getByRole('link', { name: 'Open Detail' }).getAttribute('href'),
      '/requirements/detail/AC-2(1)');
    await assertNothingInjected(page);
    await page.close();
  });

  test('a chip asks for its filter and is the one marked active in its group', async () => {
    const { page, requests } = await openPage('/requirements');
    await dbLoaded(page);
    const cases = [
      ['#chips', 'High', '?slim=1&baseline=High', ['High', 'All CIA'], ['AC-2(1)', 'SI-10']],
      ['#ciaChips', 'A', '?slim=1&baseline=High&cia=a', ['High', 'A'], ['SI-10']],
      ['#chips', 'All', '?slim=1&cia=a', ['All', 'A'], ['AC-3', 'SC-7', 'SI-10']],
      ['#ciaChips', 'All CIA', '?slim=1', ['All', 'All CIA'], allIDs],
    ];
    for (const [group, label, query, active, ids] of cases) {
      const answered = page.waitForResponse((r) => r.url().endsWith(`/requirements/data${query}`));
      await page.locator(group).getByRole('button', { name: label, exact: true }).click();
      await answered;
      await dbLoaded(page);
      assert.equal(sent(requests, '/requirements/data').at(-1).query, query, label);
      assert.deepEqual(await page.locator('button.chip.active').allTextContents(), active, label);
      assert.deepEqual(await rowIDs(page), ids, label);
    }
    await page.close();
  });

  test('typing asks once, 250 ms after the last key', async () => {
    const { page, requests } = await openPage('/requirements', { clock: true });
    await dbLoaded(page);
    const searches = () => sent(requests, '/requirements/data').filter((r) => r.query.includes('search='));
    await page.locator('#searchInput').pressSequentially(' sc ');
    await page.clock.runFor(249);
    assert.equal(searches().length, 0);
    const answered = page.waitForResponse((r) => r.url().includes('search='));
    await page.clock.runFor(1);
    await answered;
    await page.clock.runFor(2000);
    assert.deepEqual(searches().map((r) => r.query), ['?slim=1&search=sc']);
    await dbLoaded(page);
    assert.deepEqual(await rowIDs(page), ['SC-7', 'SC-8']);
    await page.close();
  });

  test('an earlier answer that arrives late does not replace the later list', async () => {
    const { page } = await openPage('/requirements');
    await dbLoaded(page);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let lateDone;
    const late = new Promise((resolve) => { lateDone = resolve; });
    await page.route((url) => url.pathname === '/requirements/data' && url.search === '?slim=1&search=AU', async (route) => {
      const answer = await route.fetch();
      await held;
      await route.fulfill({ response: answer });
      lateDone();
    });
    const search = page.locator('#searchInput');
    const first = page.waitForRequest((r) => r.url().includes('search=AU'));
    await search.fill('AU');
    await first;
    const second = page.waitForResponse((r) => r.url().includes('search=SC'));
    await search.fill('SC');
    await second;
    await dbLoaded(page);
    assert.deepEqual(await rowIDs(page), ['SC-7', 'SC-8']);
    release();
    await late;
    // The late answer has been handed to the page; give its handlers a turn.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.deepEqual(await rowIDs(page), ['SC-7', 'SC-8']);
    assert.equal(await page.locator('#status').textContent(), 'Showing 2 requirements');
    await page.close();
  });

  test('Reset clears the search, both chip groups and the selection', async () => {
    const { page, requests } = await openPage('/requirements');
    await dbLoaded(page);
    await page.locator('#chips').getByRole('button', { name: 'Privacy' }).click();
    await page.locator('#ciaChips').getByRole('button', { name: 'C', exact: true }).click();
    await page.locator('#searchInput').fill('s');
    await page.locator('#rows').getByText('No requirements match the current filter.').waitFor();
    const answered = page.waitForResponse((r) => r.url().endsWith('/requirements/data?slim=1'));
    await page.getByRole('button', { name: 'Reset' }).click();
    await answered;
    await dbLoaded(page);
    assert.equal(sent(requests, '/requirements/data').at(-1).query, '?slim=1');
    assert.equal(await page.locator('#searchInput').inputValue(), '');
    assert.deepEqual(await page.locator('button.chip.active').allTextContents(), ['All', 'All CIA']);
    assert.deepEqual(await rowIDs(page), allIDs);
    assert.equal(await page.locator('#selectionSummary').textContent(), 'Selected: AC-2');
    await page.close();
  });

  test('a filter that matches nothing shows the empty list and no record', async () => {
    const { page } = await openPage('/requirements');
    await dbLoaded(page);
    await page.locator('#searchInput').fill('zz');
    await page.locator('#rows').getByText('No requirements match the current filter.').waitFor();
    assert.equal(await page.locator('#status').textContent(), 'Showing 0 requirements');
    assert.equal(await page.locator('#selectionSummary').textContent(), 'No requirement selected');
    assert.equal(await page.locator('#detail').textContent(), 'Choose a requirement to inspect the unified record.');
    await page.close();
  });

  test('a list that cannot be loaded says so in the status and both panes', async () => {
    const page = await e2e.browser.context.newPage();
    await page.route((url) => url.pathname === '/requirements/data' && url.search === '?slim=1', (route) => route.fulfill({ status: 503, body: '{"error":"down"}' }));
    await page.goto('/requirements');
    await page.locator('#status', { hasText: 'Failed to load requirements: HTTP 503' }).waitFor();
    assert.equal(await page.locator('#rows').textContent(), 'The requirement catalog could not be loaded.');
    assert.equal(await page.locator('#detail').textContent(), '');
    await page.close();
  });

  test('rows are selected by click, Enter and space, and Open Detail opens a tab without selecting', async () => {
    const { page } = await openPage('/requirements');
    await dbLoaded(page);
    const row = (id) => rowFor(page, id);
    const cases = [
      ['AU-2', (r) => r.click()],
      ['SC-7', async (r) => { await r.focus(); await page.keyboard.press('Enter'); }],
      ['AC-3', async (r) => { await r.focus(); await page.keyboard.press(' '); }],
    ];
    for (const [id, act] of cases) {
      await act(row(id));
      await page.locator('#detail .record-id', { hasText: exactly(id) }).waitFor();
      assert.equal(await page.locator('#selectionSummary').textContent(), `Selected: ${id}`);
      assert.deepEqual(await page.locator('#rows .row.active .row-id').allTextContents(), [id]);
    }
    const popup = page.waitForEvent('popup');
    await row('SC-8').locator('xpath=..').getByRole('link', { name: 'Open Detail' }).click();
    const tab = await popup;
    await tab.waitForLoadState();
    assert.equal(new URL(tab.url()).pathname, '/requirements/detail/SC-8');
    await tab.close();
    assert.equal(await page.locator('#selectionSummary').textContent(), 'Selected: AC-3');
    await page.close();
  });

  test('the record shows its cards in order, NIST Details sorted and labelled, texts as they are', async () => {
    const { page } = await openPage('/requirements');
    await dbLoaded(page);
    await selectRecord(page, 'SI-10');
    await page.locator('#detail .nfr-link').first().waitFor();
    const detail = page.locator('#detail');
    assert.deepEqual(await detail.locator('.card > h3').allTextContents(), [
      'CIA Classification', 'Baselines', 'Mapped Threats', 'Linked Security NFRs', 'Baseline Entries In Mapping JSON',
      'Source Notes', 'NIST Requirements', 'NIST Discussion', 'NIST Details',
    ]);
    assert.equal(await detail.locator('.record-name').textContent(),
      `${injected} Input "Validation" & more (System and Information Integrity)`);
    assert.equal(await detail.locator('.meta').first().textContent(), 'Family SI · Type Requirement');
    assert.equal(await detail.getByRole('link', { name: 'Open Full Detail' }).getAttribute('href'), '/requirements/detail/SI-10');
    assert.deepEqual(await detail.locator('.figure').evaluateAll((nodes) => nodes.map((n) => n.innerText.replace(/\s+/g, ' '))),
      ['CONFIDENTIALITY Yes', 'INTEGRITY -', 'AVAILABILITY Yes']);
    assert.deepEqual(await detail.locator('.baseline-entries').evaluateAll((nodes) => nodes.map((n) => n.textContent)),
      ['LowSI-10', 'ModerateNo entries', 'HighSI-10', 'PrivacyNo entries']);
    const card = (title) => detail.locator('.card', { has: page.locator(`h3:text-is("${title}")`) });
    assert.equal(await card('Source Notes').locator('.text').textContent(), 'Justification: Checked <b>input</b>');
    assert.equal(await card('NIST Requirements').locator('.text').textContent(), 'Check every input.\nReject the rest.');
    const fields = await card('NIST Details').locator('.field').evaluateAll((nodes) => nodes.map((n) => [
      n.querySelector('h4').textContent,
      n.querySelector('ul') ? Array.from(n.querySelectorAll('li'), (li) => li.textContent) : n.querySelector('.text').textContent,
    ]));
    assert.deepEqual(fields, [
      ['__proto__', 'a field named like the prototype'],
      ['requirement enhancements', 'lower case'],
      ['Requirement Notes', injected],
      ['Count', '42'],
      ['Étude', 'accented'],
      ['Functional Requirements', ['one', 'two', 'three']],
      ['List', '[\n  "a",\n  1,\n  null,\n  true\n]'],
      ['Nothing', ''],
      ['Object', '{\n  "a": "<x>",\n  "b": 1\n}'],
      ['Ratio', '2.5'],
    ]);
    await selectRecord(page, 'AU-2');
    assert.deepEqual(await card('NIST Requirements').locator('.text').allTextContents(), ['None']);
    assert.equal(await detail.locator('.card > h3', { hasText: 'NIST Details' }).count(), 0);
    await assertNothingInjected(page);
    await page.close();
  });

  test('full records are fetched once each; a failed one shows the slim record and is tried again', async () => {
    const { page, requests } = await openPage('/requirements');
    await dbLoaded(page);
    let failing = true;
    await page.route((url) => url.pathname === '/requirements/data/AC-3', (route) => (failing
      ? route.fulfill({ status: 500, body: '{"error":"boom"}' }) : route.continue()));
    const select = (id) => selectRecord(page, id);
    await select('AC-3');
    assert.equal(await page.locator('#status').textContent(), 'Showing 7 requirements (full record for AC-3 unavailable)');
    assert.equal(await page.locator('#detail .record-name').textContent(), 'Access Enforcement (Access Control)');
    await select('AU-2');
    await select('AC-2');
    await select('AU-2');
    assert.equal(await page.locator('#status').textContent(), 'Showing 7 requirements');
    failing = false;
    await select('AC-3');
    await page.locator('#detail .card', { hasText: 'NIST Details' }).waitFor();
    assert.equal(await page.locator('#status').textContent(), 'Showing 7 requirements');
    const fetched = requests.filter((r) => r.path.startsWith('/requirements/data/')).map((r) => decodeURIComponent(r.path));
    assert.deepEqual(fetched, ['/requirements/data/AC-2', '/requirements/data/AC-3', '/requirements/data/AU-2',
      '/requirements/data/AC-3']);
    await page.close();
  });

  test('link rows that fail once show the same message on every selection without asking again', async () => {
    const page = await e2e.browser.context.newPage();
    let asked = 0;
    await page.route((url) => url.pathname === '/security-nfrs/links/data', (route) => {
      asked += 1;
      return route.fulfill({ status: 502, body: '{"error":"links down"}' });
    });
    await page.goto('/requirements');
    await dbLoaded(page);
    for (const id of ['AC-2', 'SI-10', 'AU-2', 'AC-2']) {
      await selectRecord(page, id);
      const card = page.locator('#detail .card', { has: page.locator('h3:text-is("Linked Security NFRs")') });
      await card.getByText('Failed to load linked Security NFRs: HTTP 502').waitFor();
      assert.equal(await page.locator('#detail .record-id').textContent(), id);
    }
    assert.equal(asked, 1);
    await page.close();
  });

  test('linked Security NFRs: keys like Object members, markup in summaries, in NFR id order', async () => {
    const expected = {
      'SI-10': [
        [`${injected} validates`, 'Domain: Input', '/security-nfrs/detail/constructor'],
        ['Prototype-keyed', 'Domain: Input', '/security-nfrs/detail/__proto__'],
      ],
      'AC-2': [
        ['Accounts are reviewed', 'Domain: Identity', '/security-nfrs/detail/1'],
        [`${injected} validates`, 'Domain: Input', '/security-nfrs/detail/constructor'],
      ],
      'SC-7': [['Tom & "Jerry" <b>bold</b>', 'Domain: N/A', '/security-nfrs/detail/a%2Fb%20c%26%3Cx%3E']],
      'AC-2(1)': [],
    };
    const read = (box) => box.evaluate((node) => Array.from(node.querySelectorAll('.nfr-link'), (block) => [
      block.querySelector('strong').textContent, block.querySelector('.nfr-meta').textContent, block.getAttribute('href'),
    ]));
    const { page } = await openPage('/requirements');
    await dbLoaded(page);
    for (const [id, blocks] of Object.entries(expected)) {
      await selectRecord(page, id);
      const box = page.locator('#detail .linked');
      await box.filter({ hasNotText: 'Loading linked Security NFRs...' }).waitFor();
      assert.equal(await page.locator('#detail .record-id').textContent(), id);
      assert.deepEqual(await read(box), blocks, `database page ${id}`);
      if (blocks.length === 0) assert.equal(await box.textContent(), 'No linked Security NFRs.');
      assert.deepEqual(await box.locator('a.nfr-link').evaluateAll((links) => links.map((a) => a.target)),
        blocks.map(() => '_blank'));

      const detail = await e2e.browser.context.newPage();
      await detail.goto(`/requirements/detail/${encodeURIComponent(id)}`);
      const linked = detail.locator('#linkedNFRs');
      await linked.filter({ hasNotText: 'Loading linked Security NFRs...' }).waitFor();
      assert.deepEqual(await read(linked), blocks, `detail page ${id}`);
      if (blocks.length === 0) assert.equal(await linked.textContent(), 'No linked Security NFRs.');
      await assertNothingInjected(detail);
      await detail.close();
    }
    await assertNothingInjected(page);
    await page.close();
  });

  test('export goes to the filtered address, a pending search included', async () => {
    const { page } = await openPage('/requirements', { clock: true });
    await dbLoaded(page);
    const cases = [
      ['Export CSV', async () => {}, 'search=sc&format=csv', 'requirements_', '.csv'],
      ['Export Excel', async () => {
        await page.locator('#chips').getByRole('button', { name: 'High' }).click();
        await page.locator('#searchInput').fill('ac');
      }, 'search=ac&baseline=High&format=excel', 'requirements_', '.xml'],
    ];
    for (const [button, arrange, query, prefix, suffix] of cases) {
      await page.locator('#searchInput').fill('');
      await page.clock.runFor(300);
      await page.locator('#searchInput').pressSequentially(' sc ');
      await arrange();
      const download = page.waitForEvent('download');
      const navigation = page.waitForRequest((r) => new URL(r.url()).pathname === '/requirements/export');
      await page.getByRole('button', { name: button }).click();
      assert.equal(new URL((await navigation).url()).search, `?${query}`, button);
      const file = await download;
      assert.ok(file.suggestedFilename().startsWith(prefix) && file.suggestedFilename().endsWith(suffix), file.suggestedFilename());
      if (suffix === '.csv') {
        const csv = await readFile(await file.path(), 'utf8');
        const ids = csv.trim().split(/\r?\n/).slice(1).map((line) => line.split(',')[0]);
        assert.deepEqual(ids, ['SC-7', 'SC-8']);
      }
    }
    // The pending search was applied to the list too.
    await dbLoaded(page);
    assert.deepEqual(await rowIDs(page), ['AC-2(1)']);
    await page.close();
  });
});

// The editor's request body for a save, taken from the wire and answered
// with a failure, so that nothing is stored.
async function captureSave(page) {
  let body = null;
  await page.route((url) => url.pathname === '/requirements/SI-10', (route) => {
    if (route.request().method() !== 'PUT') return route.continue();
    body = route.request().postDataJSON();
    return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"not stored in this test"}' });
  });
  return () => body;
}

// The appendix row whose name field holds `name`.
async function appendixRowNamed(page, name) {
  const rows = page.locator('#appendixRows .appendix-row');
  const index = await rows.locator('input').evaluateAll((inputs, wanted) => inputs.findIndex((i) => i.value === wanted), name);
  assert.ok(index >= 0, name);
  return rows.nth(index);
}

async function editorLoaded(page) {
  await page.locator('#listStatus', { hasText: /^Showing \d+ requirements$/ }).waitFor();
}

async function editRequirement(page, id) {
  await rowFor(page, id).click();
  await page.locator('#saveStatus', { hasText: exactly(`Editing ${id}`) }).waitFor();
}

describe('requirement editor page', () => {
  test('the list and form show the record as stored, texts as they are', async () => {
    const { page } = await openPage('/requirements/manage');
    await editorLoaded(page);
    assert.equal(await page.title(), 'VESK Requirement Editor · VESK');
    assert.deepEqual(await page.locator('#rows .row .row-id').allTextContents(), allIDs);
    assert.equal(await page.locator('#listStatus').textContent(), 'Showing 7 requirements');
    await editRequirement(page, 'SI-10');
    const row = page.locator('#rows .row.active');
    assert.equal(await row.locator('.row-name').textContent(),
      `${injected} Input "Validation" & more (System and Information Integrity · Requirement)`);
    assert.deepEqual(await row.locator('.tag').allTextContents(), [injected, 'Spoofing', 'Tampering, with a comma']);
    const values = await page.evaluate(() => Object.fromEntries(
      ['sourceKey', 'requirementId', 'requirementFamily', 'requirementType', 'requirementName', 'requirementThreats',
        'baselineLow', 'baselineModerate', 'baselineHigh', 'baselinePrivacy', 'requirementJustification',
        'requirementText', 'requirementDiscussion'].map((id) => [id, document.getElementById(id).value])));
    assert.deepEqual(values, {
      sourceKey: 'SI-10',
      requirementId: 'SI-10',
      requirementFamily: 'System and Information Integrity (SI)',
      requirementType: 'Control',
      requirementName: `${injected} Input "Validation" & more`,
      requirementThreats: `${injected}, Spoofing, Tampering, with a comma`,
      baselineLow: 'SI-10',
      baselineModerate: '',
      baselineHigh: 'SI-10',
      baselinePrivacy: '',
      requirementJustification: 'Checked <b>input</b>',
      requirementText: 'Check every input.\nReject the rest.',
      requirementDiscussion: 'Discussed at length.',
    });
    assert.deepEqual(await page.evaluate(() => ['ciaC', 'ciaI', 'ciaA'].map((id) => document.getElementById(id).checked)),
      [true, false, true]);
    const appendix = await page.locator('#appendixRows .appendix-row').evaluateAll((rows) => rows.map((r) => [
      r.querySelector('.appendix-name').value, r.querySelector('.appendix-value').value]));
    assert.deepEqual(appendix, [
      ['__proto__', 'a field named like the prototype'],
      ['control enhancements', 'lower case'],
      ['Control Notes', injected],
      ['Count', '42'],
      ['Étude', 'accented'],
      // A text area shows line ends as LF.
      ['Functional Requirements', 'one; two\nthree;;'],
      ['List', '[\n  "a",\n  1,\n  null,\n  true\n]'],
      ['Nothing', ''],
      ['Object', '{\n  "a": "<x>",\n  "b": 1\n}'],
      ['Ratio', '2.5'],
    ]);
    await editRequirement(page, 'AU-2');
    assert.deepEqual(await page.locator('#appendixRows .appendix-row').evaluateAll((rows) => rows.map((r) => [
      r.querySelector('.appendix-name').value, r.querySelector('.appendix-value').value])), [['', '']]);
    await assertNothingInjected(page);
    await page.close();
  });

  test('the search filters in the page on identifier, name, shown type and family', async () => {
    const { page, requests } = await openPage('/requirements/manage');
    await editorLoaded(page);
    const cases = [
      ['si-1', ['SI-10']],
      ['account', ['AC-2', 'AC-2(1)', 'AU-2']],
      ['requirement enh', ['AC-2(1)']],
      ['  au ', ['AC-2(1)', 'AU-2']],
      ['access control', ['AC-2', 'AC-2(1)', 'AC-3']],
      ['<IMG', ['SI-10']],
      ['no such thing', []],
      ['', allIDs],
    ];
    for (const [query, ids] of cases) {
      await page.locator('#searchInput').fill(query);
      assert.deepEqual(await page.locator('#rows .row .row-id').allTextContents(), ids, query);
      assert.equal(await page.locator('#listStatus').textContent(), `Showing ${ids.length} requirements`, query);
      if (ids.length === 0) {
        assert.equal(await page.locator('#rows').textContent(), 'No requirements match the current search.');
        assert.equal(await page.locator('#saveStatus').textContent(), 'Select a requirement');
      } else {
        assert.equal(await page.locator('#saveStatus').textContent().then((t) => ids.includes(t.replace('Editing ', ''))), true, query);
      }
    }
    assert.equal(sent(requests, '/requirements/data').length, 1);
    await page.close();
  });

  test('a save sends the body the form describes', async () => {
    const cases = [
      {
        name: 'threats split at commas, empty pieces dropped',
        edit: (page) => page.locator('#requirementThreats').fill('Spoofing, , Tampering,'),
        check: (body) => assert.deepEqual(body.threats, ['Spoofing', 'Tampering']),
      },
      {
        name: 'untouched threats and baselines go back as stored, a comma inside an entry kept',
        edit: async () => {},
        check: (body, stored) => {
          assert.deepEqual(body.threats, stored.threats);
          assert.deepEqual(body.mapping_baselines, { Low: ['SI-10'], Moderate: [], High: ['SI-10'], Privacy: [] });
        },
      },
      {
        name: 'an edited baseline list is split and trimmed, its case kept',
        edit: (page) => page.locator('#baselineModerate').fill(' ac-2 ,, SI-10 ,'),
        check: (body) => assert.deepEqual(body.mapping_baselines.Moderate, ['ac-2', 'SI-10']),
      },
      {
        name: 'texts are trimmed, check boxes are booleans',
        edit: async (page) => {
          await page.locator('#requirementName').fill('  New name  ');
          await page.locator('#requirementJustification').fill('  why  ');
          await page.locator('#ciaC').uncheck();
          await page.locator('#ciaI').check();
        },
        check: (body) => {
          assert.equal(body.name, 'New name');
          assert.equal(body.justification, 'why');
          assert.deepEqual([body.confidentiality, body.integrity, body.availability], [false, true, true]);
          assert.deepEqual([body.source_key, body.type], ['SI-10', 'Control']);
        },
      },
      {
        name: 'untouched appendix values keep their JSON kind, also under a field named __proto__',
        edit: async () => {},
        check: (body, stored) => {
          assert.equal(Object.getPrototypeOf(body.appendix), Object.prototype);
          assert.deepEqual(Object.keys(body.appendix).sort(), Object.keys(stored.appendix).sort());
          for (const key of Object.keys(stored.appendix)) assert.deepEqual(body.appendix[key], stored.appendix[key], key);
        },
      },
      {
        name: 'an edited value goes as text, a renamed field keeps its value',
        edit: async (page) => {
          await (await appendixRowNamed(page, 'Object')).locator('textarea').fill('{"c": 3}');
          await (await appendixRowNamed(page, 'Count')).locator('input').fill('Tally');
        },
        check: (body) => {
          assert.equal(body.appendix.Object, '{"c": 3}');
          assert.equal(body.appendix.Tally, 42);
          assert.equal('Count' in body.appendix, false);
        },
      },
      {
        name: 'removing every appendix row sends null',
        edit: async (page) => {
          while (await page.locator('#appendixRows .appendix-row input').first().inputValue() !== '') {
            await page.locator('#appendixRows .appendix-row').first().getByRole('button', { name: 'Remove' }).click();
          }
          assert.equal(await page.locator('#appendixRows .appendix-row').count(), 1);
        },
        check: (body) => assert.equal(body.appendix, null),
      },
      {
        name: 'an added row with a blank name is skipped',
        edit: async (page) => {
          await page.getByRole('button', { name: 'Add Appendix Field' }).click();
          await page.locator('#appendixRows .appendix-row').last().locator('textarea').fill('lost');
          await page.getByRole('button', { name: 'Add Appendix Field' }).click();
          await page.locator('#appendixRows .appendix-row').last().locator('input').fill('Added');
          await page.locator('#appendixRows .appendix-row').last().locator('textarea').fill('  kept as typed ');
        },
        check: (body) => {
          assert.equal(body.appendix.Added, '  kept as typed ');
          assert.equal(Object.values(body.appendix).includes('lost'), false);
        },
      },
    ];
    const stored = (await api('/requirements/data/SI-10')).body;
    for (const c of cases) {
      const { page } = await openPage('/requirements/manage');
      const body = await captureSave(page);
      await editorLoaded(page);
      await editRequirement(page, 'SI-10');
      await c.edit(page);
      await page.getByRole('button', { name: 'Save To SQLite' }).click();
      await page.locator('#formMessage', { hasText: 'Save failed: not stored in this test' }).waitFor();
      assert.ok(await page.locator('#formMessage.error').count(), c.name);
      assert.ok(body(), c.name);
      c.check(body(), stored);
      await page.close();
    }
  });

  test('two appendix names that differ only in case stop the save before anything is sent', async () => {
    const { page, requests } = await openPage('/requirements/manage');
    await editorLoaded(page);
    await editRequirement(page, 'AU-2');
    await page.locator('#appendixRows .appendix-row input').fill('Notes');
    await page.getByRole('button', { name: 'Add Appendix Field' }).click();
    await page.locator('#appendixRows .appendix-row').last().locator('input').fill('notes');
    await page.getByRole('button', { name: 'Save To SQLite' }).click();
    await page.locator('#formMessage', { hasText: 'Duplicate appendix key: notes' }).waitFor();
    assert.equal(await page.locator('#formMessage.error').count(), 1);
    assert.equal(requests.filter((r) => r.method === 'PUT').length, 0);
    await page.close();
  });

  test('an untouched save of the awkward requirement stores it as it was', async () => {
    const before = (await api('/requirements/data/SI-10')).body;
    const { page } = await openPage('/requirements/manage');
    await editorLoaded(page);
    await editRequirement(page, 'SI-10');
    await page.getByRole('button', { name: 'Save To SQLite' }).click();
    await page.locator('#formMessage', { hasText: 'Saved to SQLite for SI-10.' }).waitFor();
    assert.equal(await page.locator('#formMessage.success').count(), 1);
    const after = (await api('/requirements/data/SI-10')).body;
    assert.deepEqual(after, before);
    assert.equal(await page.locator('#saveStatus').textContent(), 'Editing SI-10');
    await assertNothingInjected(page);
    await page.close();
  });

  test('a save patches the page\'s own list without loading it again', async () => {
    await api('/requirements/PL-9', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Scratch' }),
    });
    const { page, requests } = await openPage('/requirements/manage');
    await editorLoaded(page);
    await editRequirement(page, 'PL-9');
    await page.locator('#requirementName').fill('Scratch renamed');
    await page.locator('#requirementThreats').fill('Repudiation');
    await page.getByRole('button', { name: 'Save To SQLite' }).click();
    await page.locator('#formMessage', { hasText: 'Saved to SQLite for PL-9.' }).waitFor();
    assert.equal(await page.locator('#rows .row.active .row-name').textContent(), 'Scratch renamed (Planning · Requirement)');
    assert.deepEqual(await page.locator('#rows .row.active .tag').allTextContents(), ['Repudiation']);
    assert.equal(await page.locator('#requirementName').inputValue(), 'Scratch renamed');
    assert.equal(sent(requests, '/requirements/data').length, 1);
    await page.close();
  });

  test('declined confirmations send nothing', async () => {
    const { page, requests } = await openPage('/requirements/manage');
    await editorLoaded(page);
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    await editRequirement(page, 'PL-9');
    await page.getByRole('button', { name: 'Delete Requirement' }).click();
    await page.locator('#importInput').setInputFiles({ name: 'nist_requirements.json', mimeType: 'application/json', buffer: Buffer.from(requirementFile) });
    await page.waitForFunction(() => document.getElementById('importBtn').disabled === false);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.deepEqual(dialogs, [
      'Delete PL-9 from the requirement catalog?',
      'Replace the whole requirement catalog with "nist_requirements.json"? Requirements that are not in the file are ' +
        'deleted. Export full data set on Utilities first to keep a full copy.',
    ]);
    assert.deepEqual(requests.filter((r) => r.method !== 'GET'), []);
    assert.equal((await api('/requirements/data/PL-9')).status, 200);
    await page.close();
  });

  test('a confirmed delete removes the requirement and selects the first match', async () => {
    const { page } = await openPage('/requirements/manage');
    await editorLoaded(page);
    page.on('dialog', (dialog) => dialog.accept());
    await editRequirement(page, 'PL-9');
    await page.getByRole('button', { name: 'Delete Requirement' }).click();
    await page.locator('#formMessage', { hasText: 'Deleted PL-9.' }).waitFor();
    assert.deepEqual(await page.locator('#rows .row .row-id').allTextContents(), allIDs);
    assert.equal(await page.locator('#saveStatus').textContent(), 'Editing AC-2');
    assert.equal((await api('/requirements/data/PL-9')).status, 404);
    await page.close();
  });

  test('export downloads the catalog file under its name and releases the address a second later', async () => {
    const cases = [
      { name: 'the name from the answer', route: null, file: /^nist_requirements-\d{8}-\d{6}\.json$/ },
      {
        name: 'no Content-Disposition',
        route: async (route) => {
          const answer = await route.fetch();
          const headers = { ...answer.headers() };
          delete headers['content-disposition'];
          await route.fulfill({ response: answer, headers });
        },
        file: /^nist_requirements\.json$/,
      },
    ];
    for (const c of cases) {
      const { page } = await openPage('/requirements/manage', { clock: true });
      await page.evaluate(() => {
        window.__revoked = [];
        const revoke = URL.revokeObjectURL.bind(URL);
        URL.revokeObjectURL = (address) => { window.__revoked.push(address); revoke(address); };
      });
      if (c.route) await page.route((url) => url.pathname === '/requirements/export/json', c.route);
      await editorLoaded(page);
      const download = page.waitForEvent('download');
      await page.getByRole('button', { name: 'Export JSON' }).click();
      const file = await download;
      assert.match(file.suggestedFilename(), c.file, c.name);
      await page.locator('#formMessage.success').waitFor();
      assert.equal(await page.locator('#formMessage').textContent(), `Exported 7 requirements to ${file.suggestedFilename()}.`);
      assert.equal(JSON.parse(await readFile(await file.path(), 'utf8'))['SI-10'].nist.name, `${injected} Input "Validation" & more`);
      assert.equal(await page.locator('#exportBtn').isDisabled(), false);
      await page.clock.runFor(999);
      assert.deepEqual(await page.evaluate(() => window.__revoked), [], c.name);
      await page.clock.runFor(1);
      assert.equal((await page.evaluate(() => window.__revoked)).length, 1, c.name);
      await page.close();
    }
  });

  test('an export that fails shows the server\'s text', async () => {
    const { page } = await openPage('/requirements/manage');
    await page.route((url) => url.pathname === '/requirements/export/json', (route) => route.fulfill({
      status: 404, contentType: 'application/json', body: '{"error":"the requirement catalog is empty: there is nothing to export"}',
    }));
    await editorLoaded(page);
    await page.getByRole('button', { name: 'Export JSON' }).click();
    await page.locator('#formMessage.error').waitFor();
    assert.equal(await page.locator('#formMessage').textContent(),
      'Export failed: the requirement catalog is empty: there is nothing to export');
    await page.close();
  });

  test('import failures: what the page says and whether it loads the list again', async () => {
    const unchanged = 'Import failed; nothing was changed: ';
    const replaced = 'Import failed; the catalog may have been replaced: ';
    const answer = (status, error) => (route) => route.fulfill({
      status, contentType: 'application/json', body: JSON.stringify({ error }),
    });
    const cases = [
      {
        name: 'a Security NFR file refused by the server',
        file: nfrFile,
        route: null,
        message: `${unchanged}not a NIST requirement catalog file: none of its 7 entries is a requirement with an id such ` +
          'as AC-2 and a name (is it the Security NFR file?)',
        reload: false,
      },
      { name: 'too large', route: answer(413, 'request body too large'), message: `${unchanged}request body too large`, reload: false },
      { name: 'no answer', route: (route) => route.abort('connectionreset'), message: /^Import failed; nothing was changed: \S/, reload: false },
      {
        name: 'rolled back',
        route: answer(500, 'import failed and was rolled back: disk full'),
        message: `${unchanged}import failed and was rolled back: disk full`,
        reload: false,
      },
      {
        name: 'links failed after the replacement',
        route: answer(500, 'the requirements were imported, but linking the NFRs to them failed: locked'),
        message: `${replaced}the requirements were imported, but linking the NFRs to them failed: locked`,
        reload: true,
      },
      { name: 'a refusal of another kind', route: answer(403, 'request refused'), message: `${replaced}request refused`, reload: true },
      { name: 'no error text', route: (route) => route.fulfill({ status: 502, body: '' }), message: `${replaced}HTTP 502`, reload: true },
    ];
    for (const c of cases) {
      const { page, requests } = await openPage('/requirements/manage');
      if (c.route) await page.route((url) => url.pathname === '/requirements/import', c.route);
      page.on('dialog', (dialog) => dialog.accept());
      await editorLoaded(page);
      await editRequirement(page, 'SC-7');
      await page.locator('#importInput').setInputFiles({
        name: 'catalog.json', mimeType: 'application/json', buffer: Buffer.from(c.file || requirementFile),
      });
      await page.locator('#formMessage.error').waitFor();
      await page.waitForFunction(() => document.getElementById('importBtn').disabled === false);
      const message = await page.locator('#formMessage').textContent();
      if (c.message instanceof RegExp) assert.match(message, c.message, c.name);
      else assert.equal(message, c.message, c.name);
      assert.equal(sent(requests, '/requirements/data').length, c.reload ? 2 : 1, c.name);
      assert.equal(await page.locator('#saveStatus').textContent(), c.reload ? 'Editing AC-2' : 'Editing SC-7', c.name);
      await page.close();
    }
  });

  test('a successful import reloads the list and reports the counts and the links', async () => {
    const { page, requests } = await openPage('/requirements/manage');
    page.on('dialog', (dialog) => dialog.accept());
    await editorLoaded(page);
    await editRequirement(page, 'SC-8');
    await page.getByRole('button', { name: 'Import JSON' }).isEnabled();
    await page.locator('#importInput').setInputFiles({
      name: 'nist_requirements.json', mimeType: 'application/json', buffer: Buffer.from(requirementFile),
    });
    await page.locator('#formMessage.success').waitFor();
    assert.equal(await page.locator('#formMessage').textContent(),
      'Imported 7 requirements from nist_requirements.json (0 new, 0 removed). Security NFRs linked again: ' +
      '8 requirement references matched, 1 not in the catalog, 1 NFRs name no requirement.');
    const upload = requests.find((r) => r.path === '/requirements/import');
    assert.match(upload.request.headers()['content-type'], /^multipart\/form-data; boundary=/);
    // The server takes only a multipart field "file" (any other answers 400), so the message shows the field's name too.
    assert.equal(sent(requests, '/requirements/data').length, 2);
    assert.equal(await page.locator('#saveStatus').textContent(), 'Editing AC-2');
    assert.equal(await page.locator('#importBtn').isDisabled(), false);
    await page.close();
  });

  test('a list that cannot be loaded empties the page\'s copy', async () => {
    const page = await e2e.browser.context.newPage();
    await page.route((url) => url.pathname === '/requirements/data', (route) => route.fulfill({ status: 500, body: '{"error":"x"}' }));
    await page.goto('/requirements/manage');
    await page.locator('#listStatus', { hasText: 'Load failed' }).waitFor();
    assert.equal(await page.locator('#rows').textContent(), 'The SQLite requirement database could not be loaded.');
    assert.equal(await page.locator('#formMessage').textContent(), 'Failed to load requirements: HTTP 500');
    assert.equal(await page.locator('#formMessage.error').count(), 1);
    assert.equal(await page.locator('#saveStatus').textContent(), 'Select a requirement');
    await page.close();
  });

  test('a reload that gets no answer keeps the list and the unsaved edit, and a save still sends the edit', async () => {
    const { page } = await openPage('/requirements/manage');
    await editorLoaded(page);
    await editRequirement(page, 'AU-2');
    await page.locator('#requirementName').fill('Edited while the server was away');
    await page.locator('#ciaI').check();
    await page.route((url) => url.pathname === '/requirements/data', (route) => route.abort());
    await page.getByRole('button', { name: 'Reload DB' }).click();
    await page.locator('#listStatus', { hasText: 'Load failed' }).waitFor();
    assert.deepEqual(await page.locator('#formMessage').evaluate((n) => [n.textContent, n.className]),
      ['Failed to load requirements: the server could not be reached', 'note error']);
    assert.deepEqual(await rowIDs(page), allIDs);
    assert.equal(await page.locator('#rows .row.active .row-id').textContent(), 'AU-2');
    assert.equal(await page.locator('#saveStatus').textContent(), 'Editing AU-2');
    assert.equal(await page.locator('#requirementName').inputValue(), 'Edited while the server was away');
    assert.equal(await page.locator('#ciaI').isChecked(), true);

    // The form still stands for its record: the save goes to it with the edit.
    let body = null;
    await page.route((url) => url.pathname === '/requirements/AU-2', (route) => {
      body = route.request().postDataJSON();
      return route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"held back by the test"}' });
    });
    await page.getByRole('button', { name: 'Save To SQLite' }).click();
    await page.locator('#formMessage', { hasText: 'Save failed: held back by the test' }).waitFor();
    assert.equal(body.name, 'Edited while the server was away');
    assert.equal(body.integrity, true);
    await page.close();
  });

  test('only the latest list request is drawn', async () => {
    const { page } = await openPage('/requirements/manage');
    await editorLoaded(page);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let heldDone;
    const heldAnswered = new Promise((resolve) => { heldDone = resolve; });
    let calls = 0;
    await page.route((url) => url.pathname === '/requirements/data', async (route) => {
      calls += 1;
      if (calls === 1) {
        const answer = await route.fetch();
        await held;
        await route.fulfill({ response: answer, body: '[]' });
        heldDone();
        return;
      }
      await route.continue();
    });
    await page.getByRole('button', { name: 'Reload DB' }).click();
    await page.getByRole('button', { name: 'Reload DB' }).click();
    await editorLoaded(page);
    release();
    await heldAnswered;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.deepEqual(await page.locator('#rows .row .row-id').allTextContents(), allIDs);
    await page.close();
  });
});

// A catalog too long to draw whole: both lists draw the rows in view and
// what scrolling reaches, and selection follows the requirement, not the row.
describe('requirement lists longer than the screen', () => {
  let longServer;
  let longBrowser;
  const count = 450;
  const ids = Array.from({ length: count }, (_, i) => `AC-${i + 1}`);

  before(async () => {
    longServer = await startServer();
    longBrowser = await launchBrowser({ baseURL: longServer.baseURL, viewport: { width: 1280, height: 800 } });
    const file = {};
    for (const id of ids) file[id] = { nist: { control_id: id, name: `Long list ${id}`, threats: ['Spoofing'] } };
    const res = await fetch(longServer.url('/requirements/import'), { method: 'POST', body: JSON.stringify(file) });
    assert.equal(res.status, 200, await res.text());
  });

  after(async () => {
    await longBrowser?.close();
    await longServer?.stop();
  });

  const cases = [
    {
      name: 'database page', path: '/requirements', status: '#status',
      selected: (page, id) => page.locator('#detail .record-id', { hasText: exactly(id) }).waitFor(),
    },
    {
      name: 'editor', path: '/requirements/manage', status: '#listStatus',
      selected: (page, id) => page.locator('#saveStatus', { hasText: exactly(`Editing ${id}`) }).waitFor(),
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the last row is reached by scrolling, selected, and stays marked after scrolling back`, async () => {
      const page = await longBrowser.context.newPage();
      await page.goto(c.path);
      await page.locator(c.status, { hasText: `Showing ${count} requirements` }).waitFor();
      const drawn = await page.locator('#rows .row').count();
      assert.ok(drawn > 0 && drawn < count, `${drawn} rows drawn of ${count}`);

      await page.locator('#rows').evaluate((rows) => { rows.scrollTop = rows.scrollHeight; });
      const last = rowFor(page, ids[count - 1]);
      await last.waitFor();
      await last.click();
      await c.selected(page, ids[count - 1]);
      assert.equal(await page.locator('#rows .row.active .row-id').allTextContents().then((t) => t.join()), ids[count - 1]);

      await page.locator('#rows').evaluate((rows) => { rows.scrollTop = 0; });
      await rowFor(page, ids[0]).waitFor();
      assert.equal(await page.locator('#rows .row.active').count(), 0, 'a row in view marked though not selected');
      await page.locator('#rows').evaluate((rows) => { rows.scrollTop = rows.scrollHeight; });
      await last.waitFor();
      assert.match(await last.getAttribute('class'), /\bactive\b/);
      await page.close();
    });
  }
});
