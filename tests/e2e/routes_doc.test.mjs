// docs/routes.md names every route the server answers and no other: its
// tables against the list the server prints at start.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { repoRoot, withServer } from './harness.mjs';

// The (method, path) pairs of the document's tables; a cell may name
// several paths, each in its own backticks.
async function documented() {
  const text = await readFile(join(repoRoot, 'docs', 'routes.md'), 'utf8');
  const routes = [];
  for (const [, method, paths] of text.matchAll(/^\| (GET|POST|PUT|DELETE|PATCH) \| ([^|]+) \|/gm)) {
    for (const [, path] of paths.matchAll(/`([^`]+)`/g)) routes.push(`${method} ${path}`);
  }
  return routes;
}

test('docs/routes.md lists exactly the routes the server registers', async () => {
  const routes = await documented();
  assert.equal(new Set(routes).size, routes.length, 'no route listed twice');
  // The update routes join the router after the list is printed.
  const updates = ['GET /utilities/update', 'POST /utilities/update/install'];
  await withServer(async (server) => {
    const printed = server.stdout().split('\n')
      .map((line) => line.match(/^\[VESK-debug\] (GET|POST|PUT|DELETE|PATCH)\s+(\S+)$/))
      .filter(Boolean)
      .map(([, method, path]) => `${method} ${path}`);
    assert.ok(printed.includes('POST /jira/json/export'), 'the server was started with -allow-json-save');
    assert.deepEqual([...routes].sort(), [...printed, ...updates].sort());

    // They are there all the same: neither answers the empty 404 of an unknown route.
    const status = await fetch(server.url('/utilities/update'));
    assert.equal(status.status, 200);
    const install = await fetch(server.url('/utilities/update/install'), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    assert.equal(install.status, 400);
  }, { args: ['-allow-json-save'] });
});

// The install's answers as /docs describes them: each status and each quoted
// answer text also stands in docs/routes.md, so that neither description
// drifts from the other.
test('docs/routes.md names every answer of the install that /docs describes', async () => {
  const folded = (text) => text.replace(/\s+/g, ' ');
  const routes = folded(await readFile(join(repoRoot, 'docs', 'routes.md'), 'utf8'));
  await withServer(async (server) => {
    const page = await (await fetch(server.url('/docs'))).text();
    const pre = page.match(/<pre id="spec">([\s\S]*?)<\/pre>/);
    assert.ok(pre, 'the page holds the description');
    const entities = { '&#34;': '"', '&#39;': "'", '&lt;': '<', '&gt;': '>', '&amp;': '&' };
    const spec = JSON.parse(pre[1].replace(/&#34;|&#39;|&lt;|&gt;|&amp;/g, (e) => entities[e]));
    const install = spec.paths['/utilities/update/install']?.post;
    assert.ok(install, '/docs describes POST /utilities/update/install');
    const statuses = [...install.description.matchAll(/\b[2-5]\d\d\b/g)].map(([s]) => s);
    assert.ok(statuses.includes('503'), install.description);
    for (const status of statuses) assert.ok(routes.includes(` ${status} `), `docs/routes.md names ${status}`);
    const texts = [...install.description.matchAll(/"([^"]+)"/g)].map(([, t]) => t).filter((t) => t.includes(' '));
    assert.ok(texts.includes('the request ended before the update was installed'), install.description);
    for (const text of texts) assert.ok(routes.includes(`"${text}"`), `docs/routes.md quotes "${text}"`);
  });
});
