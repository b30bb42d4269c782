// The shared page helpers' failure rules, in node with a scripted fetch:
// the texts the pages show for answers that are not a success.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';

import { repoRoot } from './harness.mjs';

const source = readFileSync(join(repoRoot, 'assets', 'js', 'page_common.js'), 'utf8');

// The script's VeskPage with `fetch` answering `answer` (a Response or an Error to throw).
function load(answer) {
  const context = vm.createContext({
    fetch: async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    },
    Response,
  });
  vm.runInContext(source + '\nthis.VeskPage = VeskPage;', context);
  return context.VeskPage;
}

const json = (status, body) => new Response(body, { status, headers: { 'Content-Type': 'application/json' } });

test('a read that is not a success fails with HTTP and its status, whatever the body says', async () => {
  for (const [status, body] of [[500, '{"error":"boom"}'], [404, ''], [502, 'not json']]) {
    await assert.rejects(load(json(status, body)).getJSON('/x'), { message: `HTTP ${status}`, status });
  }
  assert.deepEqual(await load(json(200, '[1,2]')).getJSON('/x'), [1, 2]);
});

test('a change that fails carries the answer\'s error text, else HTTP and the status; no answer says the server could not be reached', async () => {
  const cases = [
    [400, '{"error":"name is required"}', 'name is required'],
    [413, '{"error":""}', 'HTTP 413'],
    [500, 'oops', 'HTTP 500'],
    [409, '', 'HTTP 409'],
    [500, '{"error":42}', 'HTTP 500'],
  ];
  for (const [status, body, message] of cases) {
    await assert.rejects(load(json(status, body)).sendJSON('PUT', '/x', {}), { message, status });
  }
  for (const send of [(page) => page.request('/x', {}), (page) => page.getJSON('/x'), (page) => page.requestBlob('/x')]) {
    await assert.rejects(send(load(new TypeError('Failed to fetch'))), { message: 'the server could not be reached', status: 0 });
  }
});

test('an empty or unreadable success reads as an empty object', async () => {
  assert.deepEqual({ ...(await load(new Response(null, { status: 204 })).request('/x', {})).body }, {});
  assert.deepEqual({ ...(await load(json(200, 'not json')).request('/x', {})).body }, {});
  assert.equal((await load(json(200, '{"id":"AC-2"}')).request('/x', {})).body.id, 'AC-2');
});

test('the download name comes from Content-Disposition, else the fallback', () => {
  const page = load(json(200, '{}'));
  assert.equal(page.attachmentName('attachment; filename="nist_requirements-20261216-101010.json"', 'x.json'),
               'nist_requirements-20261216-101010.json');
  assert.equal(page.attachmentName('', 'nist_requirements.json'), 'nist_requirements.json');
  assert.equal(page.attachmentName(null, 'security_nfrs.json'), 'security_nfrs.json');
  assert.equal(page.escapeHTML(`<a href="x">Tom & 'Jerry'</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;');
});
