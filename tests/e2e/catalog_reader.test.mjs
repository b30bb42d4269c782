// The catalog reader the exceptions, detail and link pages read their large
// answers with: what comes back is what the answer holds (only the kept
// fields of each row), in several pieces from a worker, and it fails as the
// pages' other reads fail. Answers come from the browser's routes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openServerAndBrowser } from './harness.mjs';

const e2e = openServerAndBrowser();

// A page that carries the reader, with a route answering /case/<name> from
// `answers` and its workers counted; `workers: false` makes them refuse.
async function readerPage(answers, { workers = true } = {}) {
  const page = await e2e.browser.context.newPage();
  await page.addInitScript((allowed) => {
    const Real = window.Worker;
    window.__workers = 0;
    window.__pieces = 0;
    window.Worker = function Worker(address) {
      if (!allowed) throw new Error('no workers here');
      window.__workers += 1;
      const worker = new Real(address);
      worker.addEventListener('message', () => { window.__pieces += 1; });
      return worker;
    };
  }, workers);
  await page.route('**/case/*', (route) => {
    const name = new URL(route.request().url()).pathname.slice('/case/'.length);
    const answer = answers[name];
    if (answer === 'abort') return route.abort();
    return route.fulfill({ status: answer.status ?? 200, contentType: 'application/json', body: answer.body });
  });
  await page.goto('/security-nfrs/links');
  // The page reads its own rows with the reader first; the counts start after.
  await page.waitForFunction(() => !document.getElementById('status').textContent.startsWith('Loading'));
  await page.evaluate(() => { window.__workers = 0; window.__pieces = 0; });
  return page;
}

async function read(page, name, keep) {
  return page.evaluate(async ([route, fields]) => {
    try {
      return { value: await VeskCatalogs.get(route, { keep: fields }) };
    } catch (e) {
      return { failed: { name: e.name, message: e.message, status: e.status } };
    }
  }, [`/case/${name}`, keep]);
}

const manyRows = Array.from({ length: 6000 }, (_, i) => ({ id: `R-${i}`, name: `row ${i} ${'x'.repeat(150)}`, drop: [i, { deep: true }] }));

const cases = [
  {
    name: 'kept',
    body: JSON.stringify([{ id: 'A', name: 'a', secret: 's', threats: ['Spoofing'] }, null, 5, 'text', [1, 2], { other: 1 }]),
    keep: ['id', 'threats', 'absent'],
    value: [{ id: 'A', threats: ['Spoofing'] }, null, 5, 'text', [1, 2], {}],
  },
  { name: 'whole', body: JSON.stringify(manyRows), value: manyRows },
  { name: 'manykept', body: JSON.stringify(manyRows), keep: ['id'], value: manyRows.map((row) => ({ id: row.id })) },
  { name: 'empty', body: '[]', value: [] },
  { name: 'object', body: '{"error":"not a list","n":[1]}', keep: ['n'], value: { error: 'not a list', n: [1] } },
  { name: 'unicode', body: JSON.stringify([{ id: 'Ü-1 ↔ 𝔸', name: '\u2028' }]), value: [{ id: 'Ü-1 ↔ 𝔸', name: '\u2028' }] },
  { name: 'broken', body: '[{"id":', failed: { name: 'SyntaxError' } },
  { name: 'refused', status: 500, body: '{"error":"boom"}', failed: { name: 'Error', message: 'HTTP 500', status: 500 } },
  { name: 'missing', status: 404, body: '', failed: { name: 'Error', message: 'HTTP 404', status: 404 } },
  { name: 'unanswered', answer: 'abort', failed: { name: 'Error', message: 'the server could not be reached', status: 0 } },
];

const answers = Object.fromEntries(cases.map((c) => [c.name, c.answer ?? { status: c.status, body: c.body }]));

for (const workers of [true, false]) {
  test(`a read gives what the answer holds with only the kept fields, and fails as the pages' reads fail (${workers ? 'in a worker' : 'no worker to be had'})`, async () => {
    const page = await readerPage(answers, { workers });
    try {
      for (const c of cases) {
        const got = await read(page, c.name, c.keep);
        if (c.failed) {
          assert.ok(got.failed, `${c.name}: failed`);
          for (const [field, want] of Object.entries(c.failed)) assert.equal(got.failed[field], want, `${c.name}: ${field}`);
        } else {
          assert.deepEqual(got.value, c.value, c.name);
        }
      }
    } finally {
      await page.close();
    }
  });
}

test('a large answer comes back from a worker in several pieces', async () => {
  const page = await readerPage(answers);
  try {
    const got = await read(page, 'whole');
    assert.equal(got.value.length, manyRows.length);
    const { workers, pieces } = await page.evaluate(() => ({ workers: window.__workers, pieces: window.__pieces }));
    assert.equal(workers, 1);
    // About 1 MB of rows: more than one piece, and the closing message.
    assert.ok(pieces >= 3, `pieces: ${pieces}`);
  } finally {
    await page.close();
  }
});
