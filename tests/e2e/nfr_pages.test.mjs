// The Security NFR list page and editor in Chromium against a real server:
// filters and chips, the detail cards, the remembered panel states, the deep
// link into the editor, one-click weights, saving, import, export and
// deletion, with keys that are member names or route names and catalog
// texts that hold markup.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

import { awkwardKey, loadFixture, nfrCatalog, storedNFRs } from './catalog_fixture.mjs';
import { openServerAndBrowser, startServer } from './harness.mjs';

const e2e = openServerAndBrowser({ viewport: { width: 1280, height: 600 } });

// Every test starts from the fixture, weights included, and no remembered panel state.
beforeEach(async () => {
  await loadFixture(e2e.server);
  const page = await e2e.browser.context.newPage();
  await page.goto('/health');
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

// A page that records what it sent, with `init` run before any page script.
async function newPage({ init } = {}) {
  const page = await e2e.browser.context.newPage();
  if (init) await page.addInitScript(init);
  const sent = [];
  page.on('request', (request) => sent.push(request));
  page.sent = (pattern) => sent.filter((r) => pattern.test(new URL(r.url()).pathname + new URL(r.url()).search));
  return page;
}

function waitText(page, selector, text) {
  return page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);
}

function waitTextMatch(page, selector, pattern) {
  return page.waitForFunction(([s, p]) => new RegExp(p).test(document.querySelector(s)?.textContent ?? ''), [selector, pattern.source]);
}

// Nothing from the catalog ran as markup.
async function assertNothingInjected(page) {
  assert.deepEqual(await page.evaluate(() => ({
    injected: window.__injected ?? null,
    images: document.querySelectorAll('main img').length,
  })), { injected: null, images: 0 });
}

// A gate for page.route: answers wait until `open()`.
function gate() {
  let open;
  const opened = new Promise((done) => { open = done; });
  return { opened, open };
}

const catalogSize = Object.keys(nfrCatalog()).length;

// ---------------------------------------------------------------- list page

async function openList(options) {
  const page = await newPage(options);
  await page.goto('/security-nfrs');
  await waitTextMatch(page, '#status', /^Showing /);
  return page;
}

const rowButton = (page, summary) => page.locator('#rows button.row', { hasText: summary });

test('the list page on an empty catalog shows no NFR, only the All Domains chip and the no-match text', async () => {
  const empty = await startServer();
  const page = await e2e.browser.context.newPage();
  try {
    await page.goto(empty.url('/security-nfrs'));
    await waitText(page, '#status', 'Showing 0 security NFRs');
    assert.deepEqual(await page.locator('#domainChips .chip').allTextContents(), ['All Domains']);
    assert.equal(await page.locator('#domainChips .chip.active').textContent(), 'All Domains');
    assert.equal(await page.locator('#rows').textContent(), 'No Security NFRs match the current filters.');
    assert.equal(await page.locator('#selection').textContent(), 'No NFR selected');
    assert.equal(await page.locator('#editBtn').isDisabled(), true);
    assert.equal(await page.locator('#editBtn').getAttribute('title'), 'Select an NFR row first');
  } finally {
    await page.close();
    await empty.stop();
  }
});

test('the list page filters by domain and search and sums the filters up in the collapsed bar', async () => {
  const page = await openList();
  assert.equal(await page.locator('#status').textContent(), `Showing ${catalogSize} security NFRs`);
  const chips = await page.locator('#domainChips .chip').allTextContents();
  assert.deepEqual(chips, ['All Domains', ...['Identity', 'Logging', 'Network', `Odd <img src=x onerror="window.__injected = (window.__injected || 0) + 1">`].sort()]);

  const cases = [
    // [what, action, status, active chip, summary when collapsed]
    ['a domain', () => page.locator('#domainChips .chip', { hasText: /^Identity$/ }).click(), 'Showing 17 security NFRs', 'Identity', 'Identity'],
    ['then a search that matches nothing', () => page.fill('#searchInput', '  zzz '), 'Showing 0 security NFRs', 'Identity', 'Identity | "zzz"'],
    ['a search alone', async () => {
      await page.locator('#domainChips .chip', { hasText: 'All Domains' }).click();
      await page.fill('#searchInput', 'key ');
    }, 'Showing 4 security NFRs', 'All Domains', '"key"'],
    ['reset', () => page.click('#resetBtn'), `Showing ${catalogSize} security NFRs`, 'All Domains', 'No filters'],
  ];
  for (const [what, action, status, chip, summary] of cases) {
    await action();
    assert.equal(await page.locator('#status').textContent(), status, what);
    assert.deepEqual(await page.locator('#domainChips .chip.active').allTextContents(), [chip], what);
    assert.equal(await page.locator('#filtersSummary').textContent(), summary, what);
    if (status === 'Showing 0 security NFRs') {
      assert.equal(await page.locator('#rows').textContent(), 'No Security NFRs match the current filters.', what);
      assert.equal(await page.locator('#selection').textContent(), 'No NFR selected', what);
    }
  }

  // The summary shows only while the bar is collapsed.
  await page.locator('#domainChips .chip', { hasText: /^Identity$/ }).click();
  await page.fill('#searchInput', 'zzz');
  assert.equal(await page.locator('#filtersSummary').isVisible(), false);
  await page.click('#filtersToggle');
  assert.equal(await page.locator('#filtersSummary').isVisible(), true);
  assert.equal(await page.locator('#filtersSummary').textContent(), 'Identity | "zzz"');
  assert.equal(await page.locator('#searchInput').isVisible(), false);
  assert.equal(await page.locator('#filtersToggle').getAttribute('aria-expanded'), 'false');
  await page.close();
});

test('the detail shows every field as text and the mapping as links to the requirements', async () => {
  const page = await openList();
  await rowButton(page, 'Deep linked').click();
  assert.equal(await page.locator('#selection').textContent(), 'Viewing key 12');
  assert.equal(await page.locator('#editBtn').getAttribute('title'), 'Open key 12 in the Security NFR editor');
  const cards = await page.locator('#detail .card').evaluateAll((nodes) => nodes.map((n) => [n.querySelector('h3').textContent, n.querySelector('.value').textContent]));
  assert.deepEqual(cards, [
    ['Summary', 'Deep linked'],
    ['Issue Type', 'Story'],
    ['Domain', 'Identity'],
    ['Weight', 'Weight 2 of 5'],
    ['NIST Mapping', 'SC-7AC-2(1)'],
    ['Additional Details', 'N/A'],
    ['Implementation', 'Do <b>this</b> & that'],
    ['Description', 'Line one\nLine two'],
  ]);
  const chips = await page.locator('#detail a.mapping-chip').evaluateAll((links) => links.map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel]));
  assert.deepEqual(chips, [
    ['SC-7', '/requirements/detail/SC-7', '_blank', 'noopener noreferrer'],
    ['AC-2(1)', '/requirements/detail/AC-2(1)', '_blank', 'noopener noreferrer'],
  ]);

  // Line breaks show as line breaks.
  assert.equal(await page.locator('#detail .card:nth-child(8) .value').evaluate((n) => getComputedStyle(n).whiteSpace), 'pre-wrap');

  // A mapping without an identifier shows its text; an empty one N/A.
  for (const [summary, mapping, links] of [['Filler requirement 5', 'none yet', 0], ['No mapping here', 'N/A', 0], ['Key links', 'SC-8', 1]]) {
    await rowButton(page, summary).click();
    assert.equal(await page.locator('#detail .card:nth-child(5) .value').textContent(), mapping, summary);
    assert.equal(await page.locator('#detail .card:nth-child(5) a').count(), links, summary);
  }

  await rowButton(page, 'Tom & "Jerry"').click();
  assert.equal(await page.locator('#selection').textContent(), `Viewing key ${awkwardKey}`);
  assert.equal(await page.locator('#detail .card:nth-child(1) .value').textContent(), `Tom & "Jerry" <img src=x onerror="window.__injected = (window.__injected || 0) + 1">`);
  assert.match(await rowButton(page, 'Tom & "Jerry"').textContent(), /Odd <img src=x onerror=.*· Weight 4 of 5 · Key a\/b c&<x>$/);
  await assertNothingInjected(page);
  await page.close();
});

test('the panel states are remembered and applied before the catalog arrives', async () => {
  const page = await openList();
  await page.click('#detailToggle');
  await page.click('#filtersToggle');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('vesk-nfr-filters-collapsed'), localStorage.getItem('vesk-nfr-detail-collapsed')]), ['1', '1']);

  // Held back, the catalog finds both panels already collapsed.
  const held = gate();
  await page.route('**/security-nfrs/data', async (route) => {
    await held.opened;
    await route.continue();
  });
  await page.reload();
  await waitText(page, '#status', 'Loading security NFRs...');
  const shape = () => page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    filters: document.getElementById('filtersToggle').getAttribute('aria-expanded'),
    detail: document.getElementById('detailToggle').getAttribute('aria-expanded'),
    label: document.getElementById('detailToggleLabel').textContent,
    oneColumn: document.getElementById('layout').classList.contains('detail-collapsed'),
    detailShown: document.getElementById('detail').checkVisibility(),
  }));
  assert.deepEqual(await shape(), {
    status: 'Loading security NFRs...', filters: 'false', detail: 'false', label: 'Show', oneColumn: true, detailShown: false,
  });
  held.open();
  await waitTextMatch(page, '#status', /^Showing /);

  // A row click opens the collapsed detail and remembers it open.
  await rowButton(page, 'Key links').click();
  assert.deepEqual(await shape(), {
    status: `Showing ${catalogSize} security NFRs`, filters: 'false', detail: 'true', label: 'Hide', oneColumn: false, detailShown: true,
  });
  assert.equal(await page.evaluate(() => localStorage.getItem('vesk-nfr-detail-collapsed')), '0');
  assert.equal(await page.locator('#selection').textContent(), 'Viewing key links');
  await page.close();
});

test('both toggles work when the browser refuses storage', async () => {
  const blockers = [
    ['storage that cannot be reached', () => {
      Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('blocked', 'SecurityError'); } });
    }],
    ['storage whose reads and writes throw', () => {
      Storage.prototype.getItem = () => { throw new Error('blocked'); };
      Storage.prototype.setItem = () => { throw new Error('blocked'); };
    }],
  ];
  for (const [what, init] of blockers) {
    const page = await openList({ init });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    for (const [toggle, expanded] of [['#filtersToggle', 'false'], ['#detailToggle', 'false'], ['#filtersToggle', 'true'], ['#detailToggle', 'true']]) {
      await page.click(toggle);
      assert.equal(await page.locator(toggle).getAttribute('aria-expanded'), expanded, `${what}: ${toggle}`);
    }
    await page.click('#detailToggle');
    assert.equal(await page.locator('#detailToggleLabel').textContent(), 'Show', what);
    await rowButton(page, 'Key import').click();
    assert.equal(await page.locator('#detailToggleLabel').textContent(), 'Hide', what);
    assert.equal(await page.locator('#selection').textContent(), 'Viewing key import', what);
    assert.deepEqual(errors, [], what);
    await page.close();
  }
});

test('Edit opens the editor on the selected key, also a key that needs encoding', async () => {
  const page = await openList();
  await rowButton(page, 'Tom & "Jerry"').click();
  await page.click('#editBtn');
  await page.waitForURL('**/security-nfrs/manage?*');
  assert.equal(new URL(page.url()).search, '?key=' + encodeURIComponent(awkwardKey));
  assert.equal(new URL(page.url()).search, '?key=a%2Fb%20c%26%3Cx%3E');
  await waitText(page, '#saveStatus', `Editing key ${awkwardKey}`);
  assert.equal(await page.inputValue('#nfrKey'), awkwardKey);
  await assertNothingInjected(page);
  await page.close();
});

test('the list page shows a failed load', async () => {
  const page = await newPage();
  await page.route('**/security-nfrs/data', (route) => route.fulfill({ status: 503, body: '{"error":"down"}' }));
  await page.goto('/security-nfrs');
  await waitText(page, '#status', 'Load failed');
  assert.equal(await page.locator('#rows').textContent(), 'Failed to load security NFRs: HTTP 503');
  await page.close();
});

// ---------------------------------------------------------------- editor

async function openEditor(query = '', options) {
  const page = await newPage(options);
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto('/security-nfrs/manage' + query);
  await waitTextMatch(page, '#listStatus', /^Showing /);
  return page;
}

const editorRow = (page, key) => page.locator('#rows .row-line', { has: page.locator('.row-key', { hasText: new RegExp(`^Key ${key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) });
const weightButton = (page, key, weight) => editorRow(page, key).locator('.weights button', { hasText: new RegExp(`^${weight}$`) });
const pressedWeight = (page, key) => editorRow(page, key).locator('.weights button[aria-pressed="true"]').textContent();
const message = (page) => page.locator('#formMessage').evaluate((n) => [n.textContent, n.className]);

async function selectInEditor(page, key) {
  await page.fill('#searchInput', '');
  await editorRow(page, key).locator('button.row').click();
  await waitText(page, '#saveStatus', `Editing key ${key}`);
}

test('the editor takes the deep-linked key once, compared trimmed, and says when it is missing', async () => {
  const cases = [
    ['?key=12', '12', null],
    ['?key=%2012%20', '12', null],
    ['?key=' + encodeURIComponent(awkwardKey), awkwardKey, null],
    ['?key=constructor', 'constructor', null],
    ['?key=nope', '1', ['Security NFR key nope is not in the database; showing the full list instead.', 'note error']],
    ['', '1', ['Changes are saved to the database. Export JSON to keep a copy of the catalog.', 'note warn']],
  ];
  for (const [query, selected, wantMessage] of cases) {
    const page = await openEditor(query);
    assert.equal(await page.locator('#saveStatus').textContent(), `Editing key ${selected}`, query);
    assert.equal(await page.inputValue('#nfrKey'), selected, query);
    assert.equal(await editorRow(page, selected).locator('button.row').getAttribute('class'), 'row active', query);
    if (wantMessage) assert.deepEqual(await message(page), wantMessage, query);
    if (selected === '12') {
      // Its row was scrolled into the list's view, which a loaded machine
      // may draw a few frames after the editor says which key it edits.
      const where = () => {
        const list = document.getElementById('rows');
        const row = [...list.querySelectorAll('.row-line')].find((n) => n.querySelector('.row-key').textContent === 'Key 12');
        if (!row) return { scrolled: list.scrollTop > 0, inside: false };
        const a = list.getBoundingClientRect();
        const b = row.getBoundingClientRect();
        return { scrolled: list.scrollTop > 0, inside: b.top >= a.top && b.bottom <= a.bottom };
      };
      await page.waitForFunction(`(${where})().scrolled && (${where})().inside`, null, { timeout: 10_000 }).catch(() => {});
      assert.deepEqual(await page.evaluate(where), { scrolled: true, inside: true }, query);
    }
    if (query === '?key=12') {
      // Reload DB keeps the user's choice and does not go back to the link's key.
      await selectInEditor(page, '3');
      await page.click('#reloadBtn');
      await waitTextMatch(page, '#listStatus', /^Showing /);
      assert.equal(await page.locator('#saveStatus').textContent(), 'Editing key 3');
      assert.equal(page.sent(/^\/security-nfrs\/data$/).length, 2);
    }
    await page.close();
  }
});

test('a weight click sets the weight at once, and sends nothing for the current weight or while saving', async () => {
  const page = await openEditor('?key=12');
  const weightPuts = () => page.sent(/\/weight$/).filter((r) => r.method() === 'PUT');
  assert.equal(await pressedWeight(page, '12'), '2');
  assert.deepEqual(await editorRow(page, '12').locator('.weights button').evaluateAll((b) => b.map((x) => x.title)),
    ['Weight 1 of 5 (lowest)', 'Weight 2 of 5', 'Weight 3 of 5', 'Weight 4 of 5', 'Weight 5 of 5 (highest)']);
  assert.equal(await editorRow(page, '12').locator('.weights').getAttribute('aria-label'), 'Weight of key 12');

  // The weight it has: nothing is sent (the next click shows the count is live).
  await weightButton(page, '12', 2).click();
  const held = gate();
  await page.route('**/security-nfrs/12/weight', async (route) => {
    await held.opened;
    await route.continue();
  });
  await weightButton(page, '12', 5).click();
  assert.equal(await pressedWeight(page, '12'), '5');
  assert.equal(await editorRow(page, '12').locator('.weights').getAttribute('class'), 'weights saving');
  // A second click while the first is saving is ignored.
  await weightButton(page, '12', 1).click();
  held.open();
  await waitText(page, '#formMessage', 'Weight of key 12 set to 5.');
  assert.equal(weightPuts().length, 1);
  assert.equal(weightPuts()[0].postData(), '{"weight":5}');
  assert.match(await weightPuts()[0].headerValue('content-type'), /^application\/json/);
  assert.equal(await editorRow(page, '12').locator('.weights').getAttribute('class'), 'weights');
  assert.equal(await page.inputValue('#nfrWeight'), '5');
  assert.equal((await storedNFRs(e2e.server)).get('12').weight, 5);

  // Then Save keeps the new weight.
  await page.fill('#nfrSummary', 'Deep linked, renamed');
  await page.click('#saveBtn');
  await waitText(page, '#formMessage', 'Saved key 12 to SQLite.');
  const saved = page.sent(/^\/security-nfrs\/12$/).find((r) => r.method() === 'PUT');
  assert.match(await saved.headerValue('content-type'), /^application\/json/);
  assert.deepEqual(JSON.parse(saved.postData()), {
    id: '12', summary: 'Deep linked, renamed', issue_type: 'Story', description: 'Line one\nLine two', nist_mapping: 'SC-7.1, AC-2(1)(a)',
    additional_details: '', implementation: 'Do <b>this</b> & that', domain: 'Identity', weight: 5,
  });
  const stored = (await storedNFRs(e2e.server)).get('12');
  assert.deepEqual([stored.summary, stored.weight], ['Deep linked, renamed', 5]);
  assert.equal(await editorRow(page, '12').locator('button.row strong').textContent(), 'Deep linked, renamed');
  await page.close();
});

test('a refused weight shows the old weight again with the reason', async () => {
  const cases = [
    [{ status: 400, contentType: 'application/json', body: '{"error":"weight must be a whole number from 1 to 5"}' }, 'weight must be a whole number from 1 to 5'],
    [{ status: 500, body: '' }, 'HTTP 500'],
    [{ status: 404, contentType: 'application/json', body: '{"error":"security NFR not found"}' }, 'security NFR not found'],
  ];
  const page = await openEditor('?key=12');
  for (const [answer, reason] of cases) {
    await page.unroute('**/weight');
    await page.route('**/weight', (route) => route.fulfill(answer));
    await weightButton(page, '12', 4).click();
    await waitText(page, '#formMessage', 'Weight of key 12 was not changed: ' + reason);
    assert.equal(await pressedWeight(page, '12'), '2', reason);
    assert.equal(await page.locator('#formMessage').getAttribute('class'), 'note error');
    assert.equal(await page.inputValue('#nfrWeight'), '2');
  }
  assert.equal((await storedNFRs(e2e.server)).get('12').weight, 2);
  await page.close();
});

test('keys that are route or member names save, weigh and delete', async () => {
  const page = await openEditor();
  for (const key of ['links', 'import', 'constructor', '__proto__', awkwardKey]) {
    await selectInEditor(page, key);
    await page.fill('#nfrDomain', `  Domain of ${key}  `);
    await page.click('#saveBtn');
    await waitText(page, '#formMessage', `Saved key ${key} to SQLite.`);
    assert.equal((await storedNFRs(e2e.server)).get(key).domain, `Domain of ${key}`, key);

    const before = (await storedNFRs(e2e.server)).get(key).weight;
    const next = before === 1 ? 2 : 1;
    await weightButton(page, key, next).click();
    await waitText(page, '#formMessage', `Weight of key ${key} set to ${next}.`);
    assert.equal((await storedNFRs(e2e.server)).get(key).weight, next, key);

    await page.click('#deleteBtn');
    await waitText(page, '#formMessage', `Deleted key ${key}.`);
    assert.equal((await storedNFRs(e2e.server)).has(key), false, key);
    assert.equal(await editorRow(page, key).count(), 0, key);
  }
  assert.equal(await page.locator('#listStatus').textContent(), `Showing ${catalogSize - 5} security NFRs`);
  await assertNothingInjected(page);
  await page.close();
});

test('a reload that gets no answer keeps the list and the unsaved edit, and a save still stores the edit', async () => {
  const page = await openEditor('?key=12');
  const rows = await page.locator('#rows .row-key').allTextContents();
  await page.fill('#nfrSummary', 'Edited while the server was away');
  await page.selectOption('#nfrWeight', '5');
  await page.route('**/security-nfrs/data', (route) => route.abort());
  await page.click('#reloadBtn');
  await waitText(page, '#listStatus', 'Load failed');
  assert.deepEqual(await message(page), ['Failed to load security NFRs: the server could not be reached', 'note error']);
  assert.deepEqual(await page.locator('#rows .row-key').allTextContents(), rows);
  assert.equal(await editorRow(page, '12').locator('button.row.active').count(), 1);
  assert.equal(await page.locator('#saveStatus').textContent(), 'Editing key 12');
  assert.equal(await page.inputValue('#nfrSummary'), 'Edited while the server was away');
  assert.equal(await page.inputValue('#nfrWeight'), '5');

  await page.click('#saveBtn');
  await waitText(page, '#formMessage', 'Saved key 12 to SQLite.');
  const stored = (await storedNFRs(e2e.server)).get('12');
  assert.deepEqual([stored.summary, stored.weight], ['Edited while the server was away', 5]);
  await page.close();
});

test('a summary of spaces is sent empty and the server refuses it', async () => {
  const page = await openEditor('?key=12');
  await page.fill('#nfrSummary', '   ');
  await page.click('#saveBtn');
  await waitText(page, '#formMessage', 'Save failed: summary is required');
  assert.equal((await storedNFRs(e2e.server)).get('12').summary, 'Deep linked');
  // An empty summary the browser itself refuses: nothing is sent.
  await page.fill('#nfrSummary', '');
  await page.click('#saveBtn');
  assert.equal(page.sent(/^\/security-nfrs\/12$/).length, 1);
  await page.close();
});

test('an import says whether the catalog may have changed, and reloads only when it may have', async () => {
  const file = { name: 'security_nfrs.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(nfrCatalog())) };
  const cases = [
    // [what, how the server's answer is replaced, message, reloaded]
    ['a file the server refuses', { file: { ...file, buffer: Buffer.from('[]') } },
      /^Import failed; nothing was changed: not a Security NFR catalog file/, false],
    ['too large', { answer: { status: 413, body: '{"error":"failed to read the uploaded file: too large"}' } },
      /^Import failed; nothing was changed: failed to read the uploaded file: too large$/, false],
    ['rolled back', { answer: { status: 500, body: '{"error":"import failed and was rolled back: disk full"}' } },
      /^Import failed; nothing was changed: import failed and was rolled back: disk full$/, false],
    ['no answer', { abort: true }, /^Import failed; nothing was changed: /, false],
    ['linking failed after the replacement', { after: { status: 500, body: '{"error":"the Security NFRs were imported, but linking them to the requirements failed: boom"}' } },
      /^Import failed; the catalog may have been replaced: the Security NFRs were imported, but linking them to the requirements failed: boom$/, true],
    ['a bare 500', { after: { status: 500, body: '' } }, /^Import failed; the catalog may have been replaced: HTTP 500$/, true],
    ['success', {}, new RegExp('^Imported 38 Security NFRs from security_nfrs.json \\(0 new, 0 removed\\)\\. Linked to the requirements again: \\d+ requirement references matched, \\d+ not in the requirement catalog, 2 NFRs name no requirement\\.$'), true],
  ];
  for (const [what, how, want, reloaded] of cases) {
    const page = await openEditor('?key=12');
    await page.unroute('**/security-nfrs/import');
    if (how.answer) await page.route('**/security-nfrs/import', (route) => route.fulfill({ contentType: 'application/json', ...how.answer }));
    if (how.abort) await page.route('**/security-nfrs/import', (route) => route.abort());
    if (how.after) {
      await page.route('**/security-nfrs/import', async (route) => {
        await route.fetch();
        await route.fulfill({ contentType: 'application/json', ...how.after });
      });
    }
    const questions = [];
    page.on('dialog', (dialog) => questions.push(dialog.message()));
    const loads = page.sent(/^\/security-nfrs\/data$/).length;
    const chooser = page.waitForEvent('filechooser');
    await page.click('#importBtn');
    await (await chooser).setFiles(how.file ?? file);
    await waitTextMatch(page, '#formMessage', /^(Import failed|Imported)/);
    // The reload, when there is one, ends before the message is written.
    const [text, look] = await message(page);
    assert.match(text, want, what);
    assert.equal(look, /^Imported/.test(text) ? 'note ok' : 'note error', what);
    assert.equal(page.sent(/^\/security-nfrs\/data$/).length - loads, reloaded ? 1 : 0, what);
    assert.equal(await page.locator('#importBtn').isDisabled(), false, what);
    assert.deepEqual(questions, [
      `Replace the whole Security NFR catalog with "${(how.file ?? file).name}"? NFRs that are not in the file are deleted; weights the file does not give are kept. Export JSON first to keep a copy.`,
    ], what);
    // After a reload the selection starts again at the first NFR.
    assert.equal(await page.locator('#saveStatus').textContent(), reloaded ? 'Editing key 1' : 'Editing key 12', what);
    await page.close();
  }
});

test('export downloads the catalog file under the server\'s name', async () => {
  const page = await openEditor();
  const download = page.waitForEvent('download');
  await page.click('#exportBtn');
  const file = await download;
  assert.match(file.suggestedFilename(), /^security_nfrs-\d{8}-\d{6}\.json$/);
  await waitText(page, '#formMessage', `Exported ${catalogSize} Security NFRs to ${file.suggestedFilename()}.`);
  const exported = JSON.parse(await (await import('node:fs/promises')).readFile(await file.path(), 'utf8'));
  assert.equal(Object.keys(exported).length, catalogSize);
  assert.equal(Object.hasOwn(exported, '__proto__'), true);

  await page.route('**/security-nfrs/export/json', (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"the Security NFR catalog is empty: there is nothing to export"}' }));
  await page.click('#exportBtn');
  await waitText(page, '#formMessage', 'Export failed: the Security NFR catalog is empty: there is nothing to export');
  assert.equal(await page.locator('#exportBtn').isDisabled(), false);
  await page.close();
});

test('the editor searches key, ID, summary and domain and shows what matches', async () => {
  const page = await openEditor();
  const cases = [
    ['', catalogSize, 'Editing key 1'],
    ['l-1', 1, 'Editing key links'],
    ['NETWORK', 5, 'Editing key links'],
    ['filler requirement 3', 2, 'Editing key 3'],
    ['nothing like this', 0, 'Select an NFR'],
  ];
  for (const [term, count, status] of cases) {
    await page.fill('#searchInput', term);
    assert.equal(await page.locator('#listStatus').textContent(), `Showing ${count} security NFRs`, term);
    assert.equal(await page.locator('#saveStatus').textContent(), status, term);
  }
  assert.equal(await page.locator('#rows').textContent(), 'No security NFRs match the current search.');
  assert.equal(await page.inputValue('#nfrWeight'), '3');
  assert.equal(await page.inputValue('#nfrKey'), '');
  await page.close();
});

test('the editor on an empty catalog says how to load one', async () => {
  const empty = await startServer();
  const page = await e2e.browser.context.newPage();
  try {
    await page.goto(empty.url('/security-nfrs/manage?key=12'));
    await waitText(page, '#listStatus', 'Showing 0 security NFRs');
    assert.equal(await page.locator('#rows').textContent(),
      'No Security NFRs are loaded. Use Import JSON to load the Security NFR file (security_nfrs.json).');
    assert.equal(await page.locator('#formMessage').textContent(), 'Security NFR key 12 is not in the database; showing the full list instead.');
  } finally {
    await page.close();
    await empty.stop();
  }
});

// ---------------------------------------------------------------- a large catalog

test('with 2,000 NFRs the lists draw what is in view: a deep link centres its row, scrolling reaches the last', async () => {
  const big = await startServer();
  const page = await e2e.browser.context.newPage();
  page.on('dialog', (dialog) => dialog.accept());
  try {
    const nfrs = {};
    for (let i = 1; i <= 2000; i++) nfrs[String(i)] = { Summary: `Large NFR ${i}`, ID: String(i), Domain: `Domain ${i % 9}`, Weight: 1 + (i % 5) };
    const res = await fetch(big.url('/security-nfrs/import'), { method: 'POST', body: JSON.stringify(nfrs) });
    assert.equal(res.status, 200, await res.text());

    await page.goto(big.url('/security-nfrs/manage?key=1500'));
    await waitText(page, '#saveStatus', 'Editing key 1500');
    const placed = () => page.evaluate((key) => {
      const list = document.getElementById('rows');
      const lines = [...list.querySelectorAll('.row-line')];
      const line = lines.find((n) => n.querySelector('.row-key').textContent === key);
      if (!line) return { drawn: lines.length, found: false };
      const a = list.getBoundingClientRect();
      const b = line.getBoundingClientRect();
      return { drawn: lines.length, found: true, inside: b.top >= a.top && b.bottom <= a.bottom,
        centred: Math.abs((b.top + b.bottom) / 2 - (a.top + a.bottom) / 2) <= b.height };
    }, 'Key 1500');
    const seen = await placed();
    assert.ok(seen.drawn < 200, `drew ${seen.drawn} lines`);
    assert.deepEqual({ ...seen, drawn: 0 }, { drawn: 0, found: true, inside: true, centred: true });
    assert.equal(await page.locator('#rows .row-line .row.active').textContent(), 'Large NFR 1500Domain 6');

    // A weight on a drawn line far down the list.
    await weightButton(page, '1500', 5).click();
    await waitText(page, '#formMessage', 'Weight of key 1500 set to 5.');
    assert.equal(await page.inputValue('#nfrWeight'), '5');

    // The list page scrolls to its last row.
    await page.goto(big.url('/security-nfrs'));
    await waitText(page, '#status', 'Showing 2000 security NFRs');
    assert.ok(await page.locator('#rows button.row').count() < 200);
    await page.locator('#rows').evaluate((list) => { list.scrollTop = list.scrollHeight; });
    await page.waitForFunction(() => [...document.querySelectorAll('#rows button.row strong')].some((s) => s.textContent === 'Large NFR 2000'));
    await rowButton(page, 'Large NFR 2000').click();
    assert.equal(await page.locator('#selection').textContent(), 'Viewing key 2000');
    // A search that leaves few rows draws them all, from the top.
    await page.fill('#searchInput', 'large nfr 19');
    assert.equal(await page.locator('#status').textContent(), 'Showing 111 security NFRs');
    assert.equal(await page.locator('#rows button.row').count(), 111);
  } finally {
    await page.close();
    await big.stop();
  }
});

test('a deep link into 2,000 NFRs scrolls only the list: the window stays at its top with the heading in view', async () => {
  const big = await startServer();
  const page = await e2e.browser.context.newPage();
  try {
    const nfrs = {};
    for (let i = 1; i <= 2000; i++) nfrs[String(i)] = { Summary: `Large NFR ${i}`, ID: String(i), Domain: `Domain ${i % 9}` };
    const res = await fetch(big.url('/security-nfrs/import'), { method: 'POST', body: JSON.stringify(nfrs) });
    assert.equal(res.status, 200, await res.text());

    for (const key of ['1500', '2000', '3']) {
      await page.goto(big.url(`/security-nfrs/manage?key=${key}`));
      await waitText(page, '#saveStatus', `Editing key ${key}`);
      const view = await page.evaluate((wanted) => {
        const list = document.getElementById('rows');
        const heading = document.querySelector('main h1').getBoundingClientRect();
        const intro = document.querySelector('main h1 + p').getBoundingClientRect();
        const line = [...list.querySelectorAll('.row-line')].find((n) => n.querySelector('.row-key').textContent === `Key ${wanted}`);
        const a = list.getBoundingClientRect();
        const b = line.getBoundingClientRect();
        return {
          window: [window.scrollX, window.scrollY],
          headingShown: heading.top >= 0 && heading.bottom <= window.innerHeight,
          introShown: intro.top >= 0 && intro.bottom <= window.innerHeight,
          rowInList: b.top >= a.top && b.bottom <= a.bottom,
        };
      }, key);
      assert.deepEqual(view, { window: [0, 0], headingShown: true, introShown: true, rowInList: true }, `key ${key}`);
    }
    // The row far down stands in the middle of the list, which scrolled to it.
    await page.goto(big.url('/security-nfrs/manage?key=1500'));
    await waitText(page, '#saveStatus', 'Editing key 1500');
    const middle = await page.evaluate(() => {
      const list = document.getElementById('rows');
      const line = [...list.querySelectorAll('.row-line')].find((n) => n.querySelector('.row-key').textContent === 'Key 1500');
      const a = list.getBoundingClientRect();
      const b = line.getBoundingClientRect();
      return { scrolled: list.scrollTop > 0, centred: Math.abs((b.top + b.bottom) / 2 - (a.top + a.bottom) / 2) <= b.height };
    });
    assert.deepEqual(middle, { scrolled: true, centred: true });
  } finally {
    await page.close();
    await big.stop();
  }
});
