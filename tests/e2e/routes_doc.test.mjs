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
