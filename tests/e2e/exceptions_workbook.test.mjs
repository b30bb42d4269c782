// The exceptions workbook page in Chromium: what it says about the exercise
// stored in the tab, and how its second link downloads it (GET, or POST
// with the descriptions of partial exceptions), with awkward keys.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { post } from './catalog_fixture.mjs';
import { openServerAndBrowser, repoRoot } from './harness.mjs';

const fixtures = `${repoRoot}/tests/e2e/fixtures`;
const awkwardKey = 'a/b c&<x>';
const quoteKey = 'say "hi"';
const longKey = 'k'.repeat(257);
const noExercise = 'No scope or exceptions are set on the Exceptions page in this browser tab. ' +
  'The workbook above is the same one with nothing selected in it: no scope and no exceptions.';
const fileName = /^veskapp-exceptions-workbook-\d{4}-\d{2}-\d{2}\.xlsx$/;
const downloadPath = '/reports/exceptions-workbook/download';

const e2e = openServerAndBrowser({ acceptDownloads: true }, { ready: loadFixtures });

async function loadFixtures() {
  await post(e2e.server, '/requirements/import', await readFile(`${fixtures}/nist_requirements.json`));
  const nfrs = JSON.parse(await readFile(`${fixtures}/security_nfrs.json`, 'utf8'));
  nfrs[quoteKey] = { Summary: 'Quoted key', ID: '9', Domain: 'Identity', Weight: 3, 'NIST Mapping': 'AC-2' };
  nfrs[longKey] = { Summary: 'A key of 257 bytes', ID: '10', Domain: 'Identity', Weight: 1, 'NIST Mapping': 'AU-2' };
  const imported = await post(e2e.server, '/security-nfrs/import', JSON.stringify(nfrs));
  assert.equal(imported.imported, 6);
}

function query(pairs) {
  const params = new URLSearchParams();
  for (const [name, value] of pairs) params.append(name, value);
  return params.toString();
}

// A new tab whose per-tab storage holds `exercise` and `descriptions` (as
// the exceptions page writes them), on the workbook page once its counts
// are fetched or have failed.
async function openWorkbook({ exercise, descriptions, route } = {}) {
  const page = await e2e.browser.context.newPage();
  if (route) await route(page);
  await page.goto('/health');
  await page.evaluate(({ exercise, descriptions }) => {
    if (exercise !== undefined) sessionStorage.setItem('exceptions.exercise', exercise);
    if (descriptions !== undefined) sessionStorage.setItem('exceptions.descriptions', JSON.stringify(descriptions));
  }, { exercise, descriptions });
  const counted = Promise.all(['/security-nfrs/data', '/requirements/data'].map((path) =>
    page.waitForResponse((r) => new URL(r.url()).pathname === path)));
  await page.goto('/reports/exceptions-workbook');
  await counted;
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  return page;
}

function readPage(page) {
  return page.evaluate(() => ({
    counts: document.getElementById('counts').textContent,
    sessionCounts: document.getElementById('sessionCounts').textContent,
    sessionHidden: document.getElementById('sessionDownload').hidden,
    sessionHref: document.getElementById('sessionDownload').getAttribute('href'),
  }));
}

// Clicks the second link; resolves with the download request and the download.
async function downloadSession(page, selector = '#sessionDownload') {
  const [request, download] = await Promise.all([
    page.waitForRequest((r) => new URL(r.url()).pathname === downloadPath),
    page.waitForEvent('download'),
    page.click(selector),
  ]);
  return { request, download };
}

test('the stored exercise as the page tells it', async () => {
  const cases = [
    {
      why: 'nothing stored: the quoted text, the second link hidden',
      want: { counts: '6 Security NFRs, 5 NIST requirements', sessionCounts: noExercise, sessionHidden: true },
    },
    {
      why: '0 exceptions',
      exercise: 'scope=1',
      want: { sessionCounts: 'Scope: 1 of 6 Security NFRs | 0 exceptions, as set on the Exceptions page in this browser tab', sessionHidden: false, sessionHref: `${downloadPath}?scope=1` },
    },
    {
      why: '1 exception',
      exercise: 'key=1',
      want: { sessionCounts: 'Scope: 6 of 6 Security NFRs | 1 exception, as set on the Exceptions page in this browser tab' },
    },
    {
      why: '2 exceptions, 2 partial, one described (a blank text is not)',
      exercise: query([['key', '1'], ['key', awkwardKey], ['partial', '1'], ['partial', awkwardKey]]),
      descriptions: { 1: 'Half met', [awkwardKey]: '   ' },
      want: { sessionCounts: 'Scope: 6 of 6 Security NFRs | 2 exceptions (2 partial, 1 described), as set on the Exceptions page in this browser tab' },
    },
    {
      why: 'a key the download refuses is not described',
      exercise: query([['key', '1'], ['key', longKey], ['partial', '1'], ['partial', longKey]]),
      descriptions: { 1: 'Half met', [longKey]: 'Too long a key' },
      want: { sessionCounts: 'Scope: 6 of 6 Security NFRs | 2 exceptions (2 partial, 1 described), as set on the Exceptions page in this browser tab' },
    },
  ];
  for (const { why, exercise, descriptions, want } of cases) {
    const page = await openWorkbook({ exercise, descriptions });
    const got = await readPage(page);
    for (const [name, value] of Object.entries(want)) assert.deepEqual(got[name], value, `${why}: ${name}`);
    await page.close();
  }
});

test('the second link downloads by GET when no description is sent', async () => {
  const cases = [
    { why: 'no partial exception', exercise: query([['scope', '1'], ['scope', awkwardKey], ['key', awkwardKey]]), descriptions: { [awkwardKey]: 'a full one' } },
    { why: 'a partial exception without description', exercise: query([['key', '1'], ['partial', '1']]) },
    { why: 'the only description has a key the download refuses', exercise: query([['key', longKey], ['partial', longKey]]), descriptions: { [longKey]: 'x' } },
  ];
  for (const { why, exercise, descriptions } of cases) {
    const page = await openWorkbook({ exercise, descriptions });
    const { request, download } = await downloadSession(page);
    assert.equal(request.method(), 'GET', why);
    assert.equal(new URL(request.url()).search, `?${exercise}`, why);
    assert.match(download.suggestedFilename(), fileName, why);
    assert.equal(await download.failure(), null, why);
    await page.close();
  }
});

test('a described partial exception downloads by POST with the descriptions in the form body', async () => {
  const exercise = query([
    ['key', '1'], ['key', awkwardKey], ['key', quoteKey], ['key', longKey], ['partial', '1'], ['partial', awkwardKey], ['partial', quoteKey], ['partial', longKey],
  ]);
  const descriptions = {
    1: 'Line one\nLine two',
    [awkwardKey]: 'Half & <b>half</b>',
    [quoteKey]: 'Quoted "key"',
    [longKey]: 'left out',
  };
  const page = await openWorkbook({ exercise, descriptions });
  const { request, download } = await downloadSession(page);
  assert.equal(request.method(), 'POST');
  assert.equal(new URL(request.url()).search, `?${exercise}`);
  assert.match(request.headers()['content-type'], /^application\/x-www-form-urlencoded/);
  const body = request.postData();
  assert.match(body, /description\.1=Line\+one%0D%0ALine\+two/, 'line breaks as CR LF');
  assert.deepEqual(Array.from(new URLSearchParams(body)), [
    ['description.1', 'Line one\r\nLine two'],
    [`description.${awkwardKey}`, 'Half & <b>half</b>'],
    [`description.${quoteKey}`, 'Quoted "key"'],
  ]);
  assert.match(download.suggestedFilename(), fileName);
  assert.equal(await download.failure(), null);
  assert.equal(await page.locator('form').count(), 0, 'the form is removed once sent');
  assert.deepEqual(await page.evaluate(() => window.location.pathname), '/reports/exceptions-workbook');
  await page.close();
});

test('a failed count fetch empties the counts and both links still download', async () => {
  const route = (page) => page.route('**/requirements/data?slim=1', (r) => r.fulfill({ status: 500, json: { error: 'boom' } }));
  const page = await openWorkbook({ exercise: 'key=1&partial=1', descriptions: { 1: 'described' }, route });
  assert.deepEqual(await readPage(page), {
    counts: '', sessionCounts: '', sessionHidden: false, sessionHref: `${downloadPath}?key=1&partial=1`,
  });
  const first = await downloadSession(page, '#download');
  assert.equal(first.request.method(), 'GET');
  assert.equal(new URL(first.request.url()).search, '');
  assert.match(first.download.suggestedFilename(), fileName);
  const second = await downloadSession(page);
  assert.equal(second.request.method(), 'POST');
  assert.equal(second.request.postData(), 'description.1=described');
  assert.equal(await second.download.failure(), null);
  await page.close();

  const empty = await openWorkbook({ route });
  assert.deepEqual(await readPage(empty), { counts: '', sessionCounts: noExercise, sessionHidden: true, sessionHref: downloadPath });
  await empty.close();
});
