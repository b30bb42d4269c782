// The link page in Chromium against a real server: both views, the search
// and the unmatched filter, the catalog read on demand and again after a
// rebuild, answers that arrive late or fail, and a table of ten thousand
// rows that draws only what is in view.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { injected, loadFixture } from './catalog_fixture.mjs';
import { openServerAndBrowser, startServer } from './harness.mjs';

const e2e = openServerAndBrowser({ viewport: { width: 1280, height: 800 } }, { ready: loadFixtures });

async function loadFixtures() {
  await loadFixture(e2e.server);
}

async function newPage() {
  const page = await e2e.browser.context.newPage();
  const sent = [];
  page.on('request', (request) => sent.push(request));
  page.sent = (pattern) => sent.filter((r) => pattern.test(new URL(r.url()).pathname + new URL(r.url()).search));
  return page;
}

function waitText(page, selector, text) {
  return page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);
}

function gate() {
  let open;
  const opened = new Promise((done) => { open = done; });
  return { opened, open };
}

async function openLinks(page, url = '/security-nfrs/links') {
  await page.goto(url);
  await waitText(page, '#status', 'Loaded linked dataset.');
}

// The drawn rows of a table body as arrays of cell texts (spacers left out).
function drawnRows(page, tbody) {
  return page.locator(`#${tbody} tr.row`).evaluateAll((rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent)));
}

async function openUnlinked(page) {
  await page.click('#unlinkedBtn');
  await waitText(page, '#status', 'Loaded linked dataset.');
}

test('the links view filters by search and by unmatched rows, with counts of what it shows', async () => {
  const page = await newPage();
  await openLinks(page);
  const all = await drawnRows(page, 'rows');
  const total = all.length;
  const matched = (await page.evaluate(() => fetch('/security-nfrs/links/data').then((r) => r.json()))).filter((r) => r.matched).length;
  assert.equal(await page.locator('#counts').textContent(), `Rows: ${total} | Matched: ${matched} | Unmatched: ${total - matched}`);

  const cases = [
    // [what, search, only unmatched, rows as [summary, requirement id], counts]
    ['unmatched only shows unmapped rows too', '', true, [
      ['Filler requirement 5', 'N/A'], ['Names a missing requirement', 'N/A'], ['No mapping here', 'N/A'],
    ], 'Rows: 3 | Matched: 0 | Unmatched: 3'],
    ['an identifier found only in the mapping of an unmatched row', 'zz-99', false, [
      ['Names a missing requirement', 'N/A'],
    ], 'Rows: 1 | Matched: 0 | Unmatched: 1'],
    ['the mapping identifier of an override', ' qq-1 ', false, [['Linked by hand', 'IA-5']], 'Rows: 1 | Matched: 1 | Unmatched: 0'],
    ['a key', 'CONSTRUCTOR', false, [['Key constructor', 'AU-2']], 'Rows: 1 | Matched: 1 | Unmatched: 0'],
    ['a requirement id', 'SC-7', false, [['Deep linked', 'SC-7(1)']], 'Rows: 1 | Matched: 1 | Unmatched: 0'],
    ['nothing', 'nothing like this', false, [], 'Rows: 0 | Matched: 0 | Unmatched: 0'],
  ];
  for (const [what, search, only, rows, counts] of cases) {
    await page.fill('#searchInput', search);
    await page.setChecked('#onlyUnmatched', only);
    const got = (await drawnRows(page, 'rows')).map((cells) => [cells[1], cells[2]]);
    assert.deepEqual(got.sort(), rows.sort(), what);
    assert.equal(await page.locator('#counts').textContent(), counts, what);
    assert.equal(await page.locator('#empty').isVisible(), rows.length === 0, what);
    if (rows.length === 0) assert.equal(await page.locator('#empty').textContent(), 'No rows to display.');
  }

  // Texts from the catalog are texts, and empty cells read N/A.
  await page.fill('#searchInput', 'a/b c&<x>');
  await page.setChecked('#onlyUnmatched', false);
  assert.deepEqual(await drawnRows(page, 'rows'), [[`Odd ${injected}`, `Tom & "Jerry" ${injected}`, 'AC-2', 'Account Management', 'AC']]);
  await page.fill('#searchInput', 'no mapping here');
  assert.deepEqual(await drawnRows(page, 'rows'), [['Network', 'No mapping here', 'N/A', 'N/A', 'N/A']]);
  assert.deepEqual(await page.evaluate(() => ({ injected: window.__injected ?? null, images: document.querySelectorAll('main img').length })),
    { injected: null, images: 0 });
  await page.close();
});

test('the unlinked view lists the requirements no NFR links to, an override counting as a link', async () => {
  const page = await newPage();
  await openLinks(page);
  await openUnlinked(page);
  assert.equal(await page.locator('#onlyUnmatchedLabel').isVisible(), false);
  assert.equal(await page.locator('#linksView').isVisible(), false);
  assert.equal(await page.locator('#unlinkedBtn').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#byNFRBtn').getAttribute('aria-pressed'), 'false');
  assert.equal(await page.getAttribute('#searchInput', 'placeholder'), 'Search requirement ID, name, family, or type');

  // IA-5 is linked only through the override; SC-7 only by SC-7.1, which names SC-7(1).
  const rows = await drawnRows(page, 'unlinkedRows');
  const ids = rows.map((r) => r[0]);
  assert.deepEqual(rows, [
    ['CM-6', `Configuration Settings ${injected}`, 'CM', 'Requirement Enhancement'],
    ['PL-1', 'Policy and Procedures', 'PL', 'Requirement'],
    ['SC-7', 'Boundary Protection', 'SC', 'Requirement'],
  ]);
  assert.equal(await page.locator('#counts').textContent(), `Rows: ${rows.length} | Unlinked: ${rows.length} of 10 requirements`);
  const link = page.locator('#unlinkedRows a', { hasText: 'CM-6' });
  assert.deepEqual([await link.getAttribute('href'), await link.getAttribute('target'), await link.getAttribute('rel')],
    ['/requirements/detail/CM-6', '_blank', 'noopener noreferrer']);

  const cases = [
    ['enhancement', ['CM-6'], `Rows: 1 | Unlinked: ${rows.length} of 10 requirements`],
    ['requirement', ids, `Rows: ${rows.length} | Unlinked: ${rows.length} of 10 requirements`],
    ['zzz', [], `Rows: 0 | Unlinked: ${rows.length} of 10 requirements`],
  ];
  for (const [search, want, counts] of cases) {
    await page.fill('#searchInput', search);
    assert.deepEqual((await drawnRows(page, 'unlinkedRows')).map((r) => r[0]), want, search);
    assert.equal(await page.locator('#counts').textContent(), counts, search);
  }
  assert.equal(await page.locator('#unlinkedEmpty').textContent(), 'No unlinked requirement matches the search.');
  assert.equal(await page.locator('#unlinkedEmpty').isVisible(), true);

  // Back to the links: placeholder and check box return, the search applies there.
  await page.fill('#searchInput', '');
  await page.click('#byNFRBtn');
  assert.equal(await page.getAttribute('#searchInput', 'placeholder'), 'Search NFR key, summary, mapped ID, or requirement ID');
  assert.equal(await page.locator('#onlyUnmatchedLabel').isVisible(), true);
  assert.equal(await page.locator('#unlinkedView').isVisible(), false);
  assert.match(await page.locator('#counts').textContent(), /^Rows: \d+ \| Matched: /);
  await page.close();
});

test('a catalog that fails to load says so, and the next visit tries again', async () => {
  const page = await newPage();
  await openLinks(page);
  await page.route('**/requirements/data?slim=1', (route) => route.fulfill({ status: 500, body: '{"error":"boom"}' }));
  await page.click('#unlinkedBtn');
  await waitText(page, '#status', 'Failed to load requirements.');
  assert.equal(await page.locator('#unlinkedEmpty').textContent(), 'Error: HTTP 500');
  assert.equal(await page.locator('#unlinkedEmpty').isVisible(), true);
  assert.equal(await page.locator('#counts').textContent(), '');
  assert.equal(await page.locator('#unlinkedRows tr').count(), 0);

  await page.unroute('**/requirements/data?slim=1');
  await page.click('#byNFRBtn');
  await openUnlinked(page);
  assert.equal(page.sent(/^\/requirements\/data/).length, 2);
  assert.ok((await drawnRows(page, 'unlinkedRows')).length > 0);
  await page.close();
});

test('the catalog is read on the first visit and again after each rebuild', async () => {
  const page = await newPage();
  await openLinks(page);
  const reads = () => page.sent(/^\/requirements\/data\?slim=1$/).length;
  const steps = [
    ['first visit', () => openUnlinked(page), 1],
    ['back and again', async () => {
      await page.click('#byNFRBtn');
      await openUnlinked(page);
    }, 1],
    ['rebuild in the links view, then a visit', async () => {
      await page.click('#byNFRBtn');
      await page.click('#reloadBtn');
      await waitText(page, '#status', 'Loaded linked dataset.');
      assert.equal(reads(), 1, 'the rebuild alone reads no catalog');
      await openUnlinked(page);
    }, 2],
    ['rebuild in the unlinked view', async () => {
      await page.click('#reloadBtn');
      await page.waitForFunction(() => document.getElementById('status').textContent === 'Loaded linked dataset.' &&
        document.querySelectorAll('#unlinkedRows tr.row').length > 0);
    }, 3],
  ];
  for (const [what, step, want] of steps) {
    await step();
    assert.equal(reads(), want, what);
  }
  assert.equal(page.sent(/^\/security-nfrs\/links\/rebuild$/).filter((r) => r.method() === 'POST').length, 2);
  assert.equal(page.sent(/^\/security-nfrs\/links\/data$/).length, 3);
  await page.close();
});

test('a failed rebuild shows its status in the links view', async () => {
  const page = await newPage();
  await openLinks(page);
  await page.route('**/security-nfrs/links/rebuild', (route) => route.fulfill({ status: 500, body: '{"error":"failed to rebuild NFR-requirement links"}' }));
  await page.click('#reloadBtn');
  await waitText(page, '#status', 'Failed to rebuild links.');
  assert.equal(await page.locator('#empty').textContent(), 'Error: Rebuild failed: HTTP 500');
  assert.equal(await page.locator('#rows tr').count(), 0);

  await page.route('**/security-nfrs/links/data', (route) => route.fulfill({ status: 502, body: '' }));
  await page.reload();
  await waitText(page, '#status', 'Failed to load links.');
  assert.equal(await page.locator('#empty').textContent(), 'Error: HTTP 502');
  await page.close();
});

test('late answers: a catalog after going back draws nothing, and of two row loads the later one wins', async () => {
  const page = await newPage();
  await openLinks(page);
  const counts = await page.locator('#counts').textContent();
  const linkRows = await drawnRows(page, 'rows');

  const held = gate();
  let answered;
  const catalogAnswered = new Promise((done) => { answered = done; });
  await page.route('**/requirements/data?slim=1', async (route) => {
    await held.opened;
    await route.continue();
  });
  page.on('requestfinished', (r) => { if (r.url().includes('/requirements/data')) answered(); });
  await page.click('#unlinkedBtn');
  await waitText(page, '#status', 'Loading requirements...');
  await page.click('#byNFRBtn');
  held.open();
  await catalogAnswered;
  await waitText(page, '#status', 'Loaded linked dataset.');
  assert.equal(await page.locator('#counts').textContent(), counts);
  assert.deepEqual(await drawnRows(page, 'rows'), linkRows);
  assert.equal(await page.locator('#unlinkedRows tr').count(), 0);
  // The list was kept: the next visit draws it without asking again.
  await openUnlinked(page);
  assert.equal(page.sent(/^\/requirements\/data/).length, 1);
  assert.ok((await drawnRows(page, 'unlinkedRows')).length > 0);
  await page.click('#byNFRBtn');

  // The first of two row loads answers last, with rows of its own: it is dropped.
  const first = gate();
  let loads = 0;
  await page.route('**/security-nfrs/links/data', async (route) => {
    loads++;
    if (loads === 1) {
      await first.opened;
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify([{ nfr_key: 'stale', nfr_summary: 'Stale row', matched: false }]) });
    } else {
      await route.continue();
    }
  });
  await page.reload();
  await waitText(page, '#status', 'Loading link rows...');
  await page.click('#reloadBtn');
  await waitText(page, '#status', 'Loaded linked dataset.');
  const second = await drawnRows(page, 'rows');
  first.open();
  await page.waitForEvent('requestfinished', (r) => r.url().endsWith('/security-nfrs/links/data'));
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  assert.deepEqual(await drawnRows(page, 'rows'), second);
  assert.deepEqual(second, linkRows);
  await page.close();
});

// ---------------------------------------------------------------- a large table

test('ten thousand link rows: the table draws what is in view and scrolls to the last row', async () => {
  const big = await startServer();
  const page = await e2e.browser.context.newPage();
  try {
    const requirements = {};
    for (let i = 1; i <= 1200; i++) requirements[`R${i}`] = { nist: { control_id: `XA-${i}`, name: `Requirement ${i}` } };
    const nfrs = {};
    for (let i = 1; i <= 2000; i++) {
      const ids = [0, 1, 2, 3, 4].map((k) => `XA-${((i * 5 + k) % 1300) + 1}`);
      nfrs[String(i)] = { Summary: `NFR number ${i}`, ID: String(i), Domain: `Domain ${i % 7}`, 'NIST Mapping': ids.join(', ') };
    }
    for (const [path, body] of [['/requirements/import', requirements], ['/security-nfrs/import', nfrs]]) {
      const res = await fetch(big.url(path), { method: 'POST', body: JSON.stringify(body) });
      assert.equal(res.status, 200, await res.text());
    }
    const rows = await (await fetch(big.url('/security-nfrs/links/data'))).json();
    assert.equal(rows.length, 10000);

    await page.goto(big.url('/security-nfrs/links'));
    await waitText(page, '#status', 'Loaded linked dataset.');
    const shape = () => page.evaluate(() => {
      const wrap = document.getElementById('linksWrap');
      const body = document.getElementById('rows');
      return { drawn: body.querySelectorAll('tr.row').length, height: body.getBoundingClientRect().height, frame: wrap.clientHeight };
    });
    const first = await shape();
    assert.ok(first.drawn < 500, `drew ${first.drawn} rows`);
    const rowHeight = await page.locator('#rows tr.row').first().evaluate((r) => r.getBoundingClientRect().height);
    assert.ok(Math.abs(first.height - rowHeight * 10000) < 2, `table height ${first.height} for rows of ${rowHeight}`);
    const matched = rows.filter((r) => r.matched).length;
    assert.equal(await page.locator('#counts').textContent(), `Rows: 10000 | Matched: ${matched} | Unmatched: ${10000 - matched}`);

    // Scrolling to the end draws the last row, inside the frame.
    const last = rows[rows.length - 1];
    await page.locator('#linksWrap').evaluate((w) => { w.scrollTop = w.scrollHeight; });
    await page.waitForFunction((summary) => [...document.querySelectorAll('#rows tr.row')].some((r) => r.cells[1].textContent === summary), last.nfr_summary);
    const seen = await page.evaluate(() => {
      const wrap = document.getElementById('linksWrap').getBoundingClientRect();
      const rowsDrawn = [...document.querySelectorAll('#rows tr.row')];
      const end = rowsDrawn[rowsDrawn.length - 1].getBoundingClientRect();
      return { inside: end.bottom <= wrap.bottom + 1 && end.top >= wrap.top, after: rowsDrawn[rowsDrawn.length - 1].nextElementSibling };
    });
    assert.deepEqual(seen, { inside: true, after: null });
    assert.deepEqual((await drawnRows(page, 'rows')).at(-1).slice(1, 3), [last.nfr_summary, last.requirement_id || 'N/A']);

    // A search that leaves few rows draws them all; the counts follow.
    await page.fill('#searchInput', 'NFR number 1999');
    assert.equal((await drawnRows(page, 'rows')).length, 5);
    assert.equal(await page.locator('#rows tr.spacer').count(), 0);
    await page.fill('#searchInput', 'NFR number 1');
    const many = rows.filter((r) => r.nfr_summary.toUpperCase().includes('NFR NUMBER 1'));
    assert.match(await page.locator('#counts').textContent(), new RegExp(`^Rows: ${many.length} \\|`));
  } finally {
    await page.close();
    await big.stop();
  }
});
