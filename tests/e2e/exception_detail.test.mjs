// The exception detail page in Chromium over the fixture catalogs, with
// the key "a/b c&<x>" and catalog texts that hold markup: its figures read
// against those "/reports" shows for the same address, and its edge cases.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { post } from './catalog_fixture.mjs';
import { openServerAndBrowser, repoRoot } from './harness.mjs';
import { readFigures } from './report_figures.mjs';

const fixtures = `${repoRoot}/tests/e2e/fixtures`;
const awkwardKey = 'a/b c&<x>';
const injected = '<img src=x onerror="window.__injected=(window.__injected||0)+1">';

const e2e = openServerAndBrowser({}, { ready: loadFixtures });

async function loadFixtures() {
  const requirements = JSON.parse(await readFile(`${fixtures}/nist_requirements.json`, 'utf8'));
  requirements['SC-7'].nist.name = `Boundary Protection ${injected}`;
  await post(e2e.server, '/requirements/import', JSON.stringify(requirements));
  const nfrs = JSON.parse(await readFile(`${fixtures}/security_nfrs.json`, 'utf8'));
  nfrs[awkwardKey].Description = `<script>window.__injected = 99</script>${injected}`;
  nfrs[awkwardKey]['Implementation'] = `Line one\n${injected}`;
  const imported = await post(e2e.server, '/security-nfrs/import', JSON.stringify(nfrs));
  assert.equal(imported.imported, 4);
}

function query(pairs) {
  const params = new URLSearchParams();
  for (const [name, value] of pairs) params.append(name, value);
  return params.toString();
}

// 3 of 4 in scope, 2 exceptions, 1 of them partial.
const exercise = query([
  ['key', '1'], ['key', awkwardKey], ['partial', '1'], ['scope', '1'], ['scope', '2'], ['scope', awkwardKey],
]);

async function openDetail(address, { route, init } = {}) {
  const page = await e2e.browser.context.newPage();
  if (init) await page.addInitScript(init);
  if (route) await route(page);
  await page.goto(address);
  await page.waitForFunction(() => !document.getElementById('summary').textContent.includes('Loading exception details...'));
  return page;
}

// What the page shows: the summary cards by title, the list's text when it
// has no cards, and each NFR card.
function readDetail(page) {
  return page.evaluate(() => {
    const cards = {};
    const titles = [];
    for (const card of document.querySelectorAll('#summary > article')) {
      const title = card.querySelector('h2').textContent;
      titles.push(title);
      cards[title] = Array.from(card.querySelectorAll('.lines > div'), (line) => line.textContent);
    }
    const nfrs = Array.from(document.querySelectorAll('#detailList > article'), (card) => ({
      summary: card.querySelector('h3 a').textContent,
      href: card.querySelector('h3 a').getAttribute('href'),
      target: card.querySelector('h3 a').getAttribute('target'),
      meta: card.querySelector(':scope > .meta').textContent,
      requirements: Array.from(card.querySelectorAll('.requirement-card'), (req) => ({
        text: req.querySelector('a').textContent,
        href: req.querySelector('a').getAttribute('href'),
        lines: Array.from(req.querySelectorAll('.meta'), (line) => line.textContent),
      })),
      linkedEmpty: card.querySelector('.linked > .muted')?.textContent ?? null,
      sections: Array.from(card.querySelectorAll('.detail-body'), (s) => [s.querySelector('h4').textContent, s.querySelector('.text').textContent]),
    }));
    const list = document.getElementById('detailList');
    return { titles, cards, nfrs, list: nfrs.length === 0 ? list.textContent : null, injected: window.__injected ?? 0 };
  });
}

// "Denial of Service: 2 of 2 (100%)" -> ["Denial of Service", "2 of 2 (100%)"]
function entries(line) {
  if (line === 'No linked threat mappings') return [];
  return line.split(' | ').map((entry) => {
    const at = entry.lastIndexOf(': ');
    return [entry.slice(0, at), entry.slice(at + 2)];
  });
}

test('the detail page shows the figures that "/reports" shows for the same address', async () => {
  const page = await openDetail(`/exceptions/detail?${exercise}`);
  const detail = await readDetail(page);
  await page.goto(`/reports?${exercise}`);
  const report = await readFigures(page);
  await page.close();

  assert.deepEqual(detail.titles, ['Selection', 'CIA by weight', 'Threats by weight', 'CIA Coverage', 'Threat Coverage',
    'Total weight (minor)', 'Status']);
  const scopeRows = report['Scope and selection'];
  assert.deepEqual(detail.cards.Selection, [
    `Scope: ${scopeRows['Security NFRs in scope'][0]} of ${scopeRows['Security NFRs in Catalog'][0]} Security NFRs`,
    `Selected Security NFRs: ${scopeRows.Exceptions[0]}`,
    `Linked Requirements: ${scopeRows['Missed Requirements'][0]}`,
  ]);
  assert.deepEqual(detail.cards.Selection, ['Scope: 3 of 4 Security NFRs', 'Selected Security NFRs: 2', 'Linked Requirements: 3']);

  // A coverage row reads [scope weight, excepted weight, share, missed requirements].
  const cia = report['CIA coverage'];
  const rows = { C: cia['Confidentiality (C)'], I: cia['Integrity (I)'], A: cia['Availability (A)'] };
  assert.deepEqual(detail.cards['CIA by weight'], ['C', 'I', 'A'].map((m) => `${m}: ${rows[m][1]} of ${rows[m][0]} (${rows[m][2]})`));
  assert.deepEqual(detail.cards['CIA Coverage'], ['C', 'I', 'A'].map((m) => `${m}: ${rows[m][3]}`));
  assert.deepEqual(detail.cards['CIA by weight'], ['C: 4.5 of 7 (64%)', 'I: 2.5 of 5 (50%)', 'A: 4.5 of 7 (64%)']);

  // Threats matched by name: every threat with an excepted weight, every
  // threat a missed requirement carries, and nothing else.
  const threats = report['Threat coverage'];
  const byWeight = entries(detail.cards['Threats by weight'][0]);
  const excepted = Object.entries(threats).filter(([, row]) => Number(row[1]) > 0).map(([name]) => name);
  assert.deepEqual(byWeight.map(([name]) => name).sort(), excepted.sort());
  for (const [name, text] of byWeight) {
    assert.equal(text, `${threats[name][1]} of ${threats[name][0]} (${threats[name][2]})`, name);
  }
  const counts = entries(detail.cards['Threat Coverage'][0]);
  const carried = Object.entries(threats).filter(([, row]) => Number(row[3]) > 0).map(([name]) => name);
  assert.deepEqual(counts.map(([name]) => name).sort(), carried.sort());
  for (const [name, count] of counts) assert.equal(count, threats[name][3], name);
  assert.deepEqual(counts.map(([name]) => name), ['Spoofing', 'Tampering', 'Denial of Service', 'Elevation of Privilege'],
    'the STRIDE threats in their order');

  const total = report['Total weight (minor)'];
  const byWeightRows = [1, 2, 3, 4, 5].map((w) => `${w}: ${report.Weight[w][1]} of ${report.Weight[w][0]}`).join(' | ');
  assert.deepEqual(detail.cards['Total weight (minor)'], [
    `Weight of the selection: ${total['Weight of the selection'][0]} of ${total['Weight of the scope'][0]} (${total['Share of the scope\'s weight'][0]})`,
    `Average weight of a selected NFR: ${total['Average weight of a selected NFR'][0]}`,
    `By weight (selected of scope): ${byWeightRows}`,
  ]);
  assert.deepEqual(detail.cards.Status, ['Loaded 2 selected Security NFR detail entries.']);

  // The cards, by identifier: "1" before "7".
  assert.deepEqual(detail.nfrs.map((n) => [n.summary, n.meta]), [
    ['Accounts are reviewed', 'Domain: Identity | Type: N/A | Key: 1 | Weight: 5 | Exception: Partial'],
    ['Tom & "Jerry" <b>bold</b>', `Domain: N/A | Type: N/A | Key: ${awkwardKey} | Weight: 2 | Exception: Full`],
  ]);
  const odd = detail.nfrs[1];
  assert.equal(odd.href, '/security-nfrs/detail/a%2Fb%20c%26%3Cx%3E');
  assert.equal(odd.target, '_blank');
  assert.deepEqual(odd.requirements, [{
    text: `SC-7 - Boundary Protection ${injected}`, href: '/requirements/detail/SC-7', lines: ['C | A', 'Threats: Denial of Service'],
  }]);
  assert.deepEqual(odd.sections, [
    ['NIST Mapping', 'SC-7'],
    ['Description', `<script>window.__injected = 99</script>${injected}`],
    ['Additional Details', 'N/A'],
    ['Implementation', `Line one\n${injected}`],
  ]);
  assert.deepEqual(detail.nfrs[0].requirements.map((r) => [r.text, r.lines]), [
    ['AC-2 - Account <Management> & "Review"', ['C | I', 'Threats: Elevation of Privilege, Spoofing']],
    ['AC-3 - Access Enforcement', ['A', 'Threats: Tampering']],
  ]);
  assert.equal(detail.injected, 0, 'no catalog text ran as script');
});

test('the detail page\'s edge cases', async (t) => {
  const catalogRequests = (page) => {
    const seen = [];
    page.on('request', (request) => {
      if (/\/(security-nfrs|requirements)\//.test(new URL(request.url()).pathname)) seen.push(request.url());
    });
    return seen;
  };

  await t.test('no keys: nothing is fetched and the page says where to start', async () => {
    for (const address of ['/exceptions/detail', '/exceptions/detail?key=&key=%20&scope=1&partial=1']) {
      const page = await e2e.browser.context.newPage();
      const seen = catalogRequests(page);
      await page.goto(address);
      await page.waitForFunction(() => !document.getElementById('summary').textContent.includes('Loading'));
      const detail = await readDetail(page);
      assert.deepEqual(detail.cards, { Status: ['No Security NFR keys were provided.'] }, address);
      assert.equal(detail.list, 'Open this page from /exceptions after selecting one or more Security NFRs.');
      assert.equal(await page.locator('#detailList a').getAttribute('href'), '/exceptions');
      await page.waitForLoadState('networkidle');
      assert.deepEqual(seen, [], address);
      await page.close();
    }
  });

  await t.test('one empty scope: no NFR shown, the cards still show the scope line', async () => {
    const page = await openDetail(`/exceptions/detail?${query([['key', '1'], ['key', awkwardKey], ['scope', '']])}`);
    const detail = await readDetail(page);
    assert.equal(detail.list, 'None of the requested Security NFR keys were found in the scope.');
    assert.deepEqual(detail.cards.Selection, ['Scope: 0 of 4 Security NFRs', 'Selected Security NFRs: 0', 'Linked Requirements: 0']);
    assert.deepEqual(detail.cards.Status, ['Loaded 0 selected Security NFR detail entries.']);
    await page.close();
  });

  await t.test('a partial that is not among the keys changes no figure and no label', async () => {
    const plain = await openDetail(`/exceptions/detail?${query([['key', '2'], ['key', awkwardKey]])}`);
    const withPartial = await openDetail(`/exceptions/detail?${query([['key', '2'], ['key', awkwardKey], ['partial', '1'], ['partial', 'nope']])}`);
    const a = await readDetail(plain);
    const b = await readDetail(withPartial);
    assert.deepEqual(b, a);
    assert.ok(a.nfrs.every((n) => n.meta.endsWith('Exception: Full')));
    await plain.close();
    await withPartial.close();
  });

  await t.test('print=1 prints once, after the cards are drawn', async () => {
    const page = await openDetail(`/exceptions/detail?${exercise}&print=1`, {
      init: () => {
        window.__prints = [];
        window.print = () => window.__prints.push(document.querySelectorAll('#detailList > article').length);
      },
    });
    await page.waitForFunction(() => window.__prints.length > 0);
    // Anything scheduled with the print would have run by the next frames.
    await page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(done), 300)));
    assert.deepEqual(await page.evaluate(() => window.__prints), [2]);
    await page.close();

    const noPrint = await openDetail(`/exceptions/detail?${exercise}&print=0`, {
      init: () => {
        window.__prints = 0;
        window.print = () => { window.__prints += 1; };
      },
    });
    await noPrint.evaluate(() => new Promise((done) => setTimeout(done, 300)));
    assert.equal(await noPrint.evaluate(() => window.__prints), 0);
    await noPrint.close();
  });

  await t.test('printed, no navigation, top-bar action or chrome shows, and the sheet has no frame', async () => {
    const page = await openDetail(`/exceptions/detail?${exercise}`);
    // Stand-ins for what the global layer adds around main.
    await page.evaluate(() => {
      document.body.prepend(Object.assign(document.createElement('aside'), { className: 'stand-in', textContent: 'side navigation' }));
      document.body.append(Object.assign(document.createElement('div'), { className: 'stand-in', textContent: 'palette' }));
    });
    await page.emulateMedia({ media: 'print' });
    const shown = await page.evaluate(() => {
      const visible = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
      const main = document.querySelector('main');
      const style = getComputedStyle(main);
      return {
        nav: visible(main.querySelector('nav')),
        back: visible(document.getElementById('backLink')),
        print: visible(document.getElementById('printBtn')),
        heading: visible(document.querySelector('.topbar h1')),
        cards: visible(document.querySelector('#detailList > article')),
        standIns: Array.from(document.querySelectorAll('.stand-in')).some(visible),
        outside: Array.from(document.body.querySelectorAll('*')).filter((node) => !main.contains(node) && !node.contains(main) && visible(node)).length,
        bodyBackground: getComputedStyle(document.body).backgroundImage,
        mainFrame: [style.backgroundColor, style.borderTopWidth, style.boxShadow],
        breaks: ['#detailList > article', '.requirement-card', '#summary > article'].map((s) => getComputedStyle(document.querySelector(s)).breakInside),
      };
    });
    assert.deepEqual(shown, {
      nav: false, back: false, print: false, heading: true, cards: true, standIns: false, outside: 0,
      bodyBackground: 'none', mainFrame: ['rgba(0, 0, 0, 0)', '0px', 'none'], breaks: ['avoid', 'avoid', 'avoid'],
    });
    await page.close();
  });

  await t.test('two NFRs whose keys differ only by blanks show once, as the first one', async () => {
    const route = (page) => page.route('**/security-nfrs/data', async (r) => {
      const response = await r.fetch();
      const items = await response.json();
      const first = items.find((item) => item.key === '1');
      items.push({ ...first, key: ' 1 ', summary: 'The later copy', weight: 1 });
      await r.fulfill({ response, json: items });
    });
    const page = await openDetail(`/exceptions/detail?${query([['key', '1'], ['key', ' 1 '], ['partial', '1']])}`, { route });
    const detail = await readDetail(page);
    assert.deepEqual(detail.nfrs.map((n) => [n.summary, n.meta]), [
      ['Accounts are reviewed', 'Domain: Identity | Type: N/A | Key: 1 | Weight: 5 | Exception: Partial'],
    ]);
    assert.deepEqual(detail.cards.Selection, ['Scope: 4 of 4 Security NFRs', 'Selected Security NFRs: 1', 'Linked Requirements: 2']);
    assert.equal(detail.cards['Total weight (minor)'][0], 'Weight of the selection: 2.5 of 14 (18%)');
    await page.close();
  });

  await t.test('a catalog that answers 500 shows the failure card', async () => {
    const route = (page) => page.route('**/requirements/data', (r) => r.fulfill({ status: 500, json: { error: 'boom' } }));
    const page = await openDetail(`/exceptions/detail?${exercise}`, { route });
    const detail = await readDetail(page);
    assert.deepEqual(detail.cards, { Status: ['Failed to load exception details: /requirements/data HTTP 500'] });
    assert.equal(detail.list, 'The detail page could not load the required datasets.');
    await page.close();
  });

  await t.test('"Back to Exceptions" opens the same exercise on the exceptions page in that tab', async () => {
    const page = await openDetail(`/exceptions/detail?${exercise}&print=0`);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('exceptions.exercise')), null, 'a fresh tab');
    await page.click('#backLink');
    await page.waitForURL((url) => url.pathname === '/exceptions');
    await page.waitForFunction(() => typeof state !== 'undefined' && state.dataLoaded);
    const got = await page.evaluate(() => ({
      scope: document.getElementById('scopeSummary').textContent,
      selected: Array.from(state.selected.keys()),
      partial: Array.from(state.partial),
      search: window.location.search,
    }));
    assert.deepEqual(got, {
      scope: 'Scope: 3 of 4 Security NFRs', selected: ['1', awkwardKey], partial: ['1'],
      search: '?' + query([['scope', '1'], ['scope', '2'], ['scope', awkwardKey], ['key', '1'], ['key', awkwardKey], ['partial', '1']]),
    });
    assert.equal(await page.evaluate(() => window.__injected ?? 0), 0);
    await page.close();
  });
});
