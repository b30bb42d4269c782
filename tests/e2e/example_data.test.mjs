// The example data set of examples/: its catalogs import whole through the
// two import endpoints and are in the exports' own layout, its exercise has
// figures on every report page, and its scope file is one that the
// exceptions page takes back.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { openServerAndBrowser, repoRoot } from './harness.mjs';
import { readFigures } from './report_figures.mjs';

const examples = join(repoRoot, 'examples');
const readExample = (name) => readFile(join(examples, name), 'utf8');
const stride = ['Spoofing', 'Tampering', 'Repudiation', 'Information Disclosure', 'Denial of Service', 'Elevation of Privilege'];

// The exercise that examples/README.md gives as the report page's address.
async function exerciseQuery() {
  const text = await readExample('README.md');
  const found = text.match(/<http:\/\/127\.0\.0\.1:8080\/reports\?([^>\s]+)>/);
  assert.ok(found, 'examples/README.md gives the exercise as a /reports address');
  return found[1];
}

// Node's fetch sends no Origin header, so the server's same-origin check lets the imports through.
async function importExample(path, name) {
  const res = await fetch(e2e.server.url(path), { method: 'POST', body: await readExample(name) });
  const body = await res.json();
  assert.equal(res.status, 200, `${path}: ${JSON.stringify(body)}`);
  return body;
}

let imported;
const e2e = openServerAndBrowser({}, {
  ready: async () => {
    // The server started with the bundled catalog beside it; the example replaces it.
    imported = {
      requirements: await importExample('/requirements/import', 'nist_requirements.json'),
      nfrs: await importExample('/security-nfrs/import', 'security_nfrs.json'),
    };
  },
});

test('the example requirements are the bundled catalog\'s own, with marks, threats and DORA references added', async () => {
  const bundled = JSON.parse(await readFile(join(repoRoot, 'data', 'nist_requirements.json'), 'utf8'));
  const example = JSON.parse(await readExample('nist_requirements.json'));
  const withMarks = [];
  for (const [key, { nist, appendix }] of Object.entries(example)) {
    const real = bundled[key]?.nist;
    assert.ok(real, `${key} is in the bundled catalog`);
    for (const field of ['control_id', 'type', 'name', 'baselines', 'nist_requirements', 'nist_discussion']) {
      assert.deepEqual(nist[field], real[field], `${key} ${field}`);
    }
    assert.equal(appendix?.['Related NIST Controls'], bundled[key].appendix?.['Related NIST Controls'], `${key} related controls`);
    if (nist.cia.confidentiality || nist.cia.integrity || nist.cia.availability) withMarks.push(key);
  }
  assert.ok(withMarks.length >= 30, `${withMarks.length} requirements carry a mark`);
});

test('both catalogs import whole and export back byte for byte', async () => {
  assert.equal(imported.requirements.imported, 45);
  // Three mappings name a requirement outside the example, two name none.
  assert.deepEqual(imported.nfrs, { added: 40, imported: 40, removed: 0, links: { matched: 55, unmatched: 3, unmapped: 2 } });

  const links = await (await fetch(e2e.server.url('/security-nfrs/links/data'))).json();
  const unmatched = links.filter((row) => !row.matched).map((row) => [row.nfr_key, row.mapping_requirement_id]);
  assert.deepEqual(unmatched.sort(), [['16', 'PE-3'], ['21', ''], ['26', 'CP-7'], ['39', 'SR-2'], ['40', '']]);

  for (const [path, name] of [['/requirements/export/json', 'nist_requirements.json'], ['/security-nfrs/export/json', 'security_nfrs.json']]) {
    const res = await fetch(e2e.server.url(path));
    assert.equal(res.status, 200);
    assert.equal(await res.text(), await readExample(name), `${name} is in the layout of ${path}`);
  }

  const nfrs = await (await fetch(e2e.server.url('/security-nfrs/data'))).json();
  assert.deepEqual([...new Set(nfrs.map((nfr) => nfr.weight))].sort(), [1, 2, 3, 4, 5]);
  assert.ok(new Set(nfrs.map((nfr) => nfr.domain)).size >= 5);
});

// Every figure card as { title: { label: [values...] } }, and each list card's rows.
async function readReport(page) {
  const figures = await readFigures(page);
  const lists = await page.evaluate(() => {
    const out = {};
    for (const card of document.querySelectorAll('main .lists section')) {
      const table = card.querySelector('table');
      out[card.querySelector('h2').textContent] = table
        ? Array.from(table.querySelectorAll('tbody tr'), (tr) => Array.from(tr.cells, (cell) => cell.textContent))
        : [];
    }
    return out;
  });
  return { figures, lists };
}

const nonZero = (values) => values.length === 4 && Number(values[0]) > 0 && Number(values[1]) > 0 && values[2] !== '0%';

test('the example exercise touches confidentiality, integrity, availability and threats on the report page', async () => {
  const page = await e2e.browser.context.newPage();
  assert.equal((await page.goto(`/reports?${await exerciseQuery()}`)).status(), 200);
  const { figures, lists } = await readReport(page);
  assert.deepEqual(figures['Scope and selection'], {
    'Security NFRs in scope': ['33'], Exceptions: ['7'], 'Missed Requirements': ['9'], 'Security NFRs in Catalog': ['40'],
  });
  for (const mark of ['Confidentiality (C)', 'Integrity (I)', 'Availability (A)']) {
    assert.ok(nonZero(figures['CIA coverage'][mark]), `${mark}: ${figures['CIA coverage'][mark]}`);
  }
  const threats = Object.entries(figures['Threat coverage']).filter(([, values]) => nonZero(values)).map(([threat]) => threat);
  assert.ok(threats.filter((threat) => stride.includes(threat)).length >= 4, `threats with exceptions: ${threats}`);
  assert.ok(threats.some((threat) => !stride.includes(threat)), 'a threat beside the six of STRIDE');

  const exceptions = lists['Exceptions, by weight'];
  assert.deepEqual(exceptions.map((row) => [row[0], row[4]]), [
    ['101', 'Full'], ['122', 'Partial'], ['108', 'Full'], ['127', 'Partial'], ['136', 'Partial'], ['114', 'Full'], ['116', 'Full'],
  ]);
  const missed = lists['Missed requirements'];
  assert.equal(missed.length, 9);
  assert.ok(missed.every(([, , , marks]) => marks !== ''), 'every missed requirement carries a mark');
  await page.close();
});

test('the example exercise reaches DORA articles and RTS articles with exceptions against them', async () => {
  const page = await e2e.browser.context.newPage();
  const query = await exerciseQuery();
  assert.equal((await page.goto(`/reports/dora?${query}`)).status(), 200);
  const { figures, lists } = await readReport(page);
  const rows = lists['Articles and the exceptions against them'];
  const excepted = rows.filter((row) => Number(row[5]) > 0);
  const dora = excepted.filter(([regulation, reference]) => regulation === 'DORA' && reference.startsWith('Article '));
  assert.ok(dora.length >= 3, `DORA articles with exceptions: ${dora.map((row) => row[1])}`);
  assert.ok(excepted.some(([regulation, reference]) => regulation !== 'DORA' && reference.startsWith('Article ')), 'an RTS article');
  assert.ok(excepted.some(([regulation, reference]) => regulation !== 'DORA' && reference === '-'), 'a whole RTS');
  assert.ok(rows.some(([, reference]) => /^Chapter [IVX]+ \(Articles \d+-\d+\)$/.test(reference)), 'a chapter with its articles');
  const summary = figures['Scope and selection'];
  assert.ok(Number(summary['DORA references with exceptions'][0]) >= 3 && Number(summary['RTS references with exceptions'][0]) >= 1);

  // A figure leads to what it counts.
  await page.getByRole('row', { name: /Protection and prevention/ }).getByRole('link').first().click();
  await page.waitForURL('**/reports/dora/detail?**');
  assert.equal(await page.locator('main h1').textContent(), 'DORA Article 9');
  assert.ok(await page.locator('main .lists tbody tr').count() > 0);
  await page.close();
});

test('the example scope file imports in the exceptions page and the seven exceptions give the example\'s address', async () => {
  const page = await e2e.browser.context.newPage();
  await page.goto('/exceptions');
  await page.waitForFunction(() => state.dataLoaded || state.loadFailed);
  await page.setInputFiles('#importScopeFile', join(examples, 'security-nfr-scope.json'));
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Scope'));
  assert.equal(await page.textContent('#status'), 'Scope imported: 33 of 40 Security NFRs in scope.');
  assert.equal(await page.textContent('#scopeSummary'), 'Scope: 33 of 40 Security NFRs');

  // Exported again, the scope file lists the same NFRs with the same marks.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportScopeBtn')]);
  let text = '';
  for await (const chunk of await download.createReadStream()) text += chunk;
  assert.deepEqual(JSON.parse(text).scope, JSON.parse(await readExample('security-nfr-scope.json')).scope);

  await page.click('#exceptionsStepBtn');
  for (const [id, partial] of [['101'], ['108'], ['114'], ['116'], ['122', true], ['127', true], ['136', true]]) {
    await page.fill('#searchInput', id);
    const row = page.locator('#nfrList .nfr-row');
    assert.equal(await row.count(), 1, `one NFR found for ${id}`);
    await row.locator('input.tick').click();
    if (partial) await row.locator('select.kind').selectOption('partial');
  }
  assert.equal(await page.textContent('#selectedCount'), '7 selected');
  // The address is written once the changes pause.
  await page.evaluate(() => exerciseWritten());
  assert.equal(new URL(page.url()).search, `?${await exerciseQuery()}`);
  await page.close();
});
