import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openServerAndBrowser } from './harness.mjs';

const e2e = openServerAndBrowser();

test('the health page answers {"status":"ok"} as JSON', async () => {
  const page = await e2e.browser.context.newPage();
  const response = await page.goto('/health');
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-type'] ?? '', /^application\/json\b/);
  assert.deepEqual(await response.json(), { status: 'ok' });
  await page.close();
});

test('a page script on the server reads the health JSON with fetch', async () => {
  const page = await e2e.browser.context.newPage();
  await page.goto('/health');
  const body = await page.evaluate(async () => {
    const res = await fetch('/health', { cache: 'no-store' });
    return { status: res.status, json: await res.json() };
  });
  assert.deepEqual(body, { status: 200, json: { status: 'ok' } });
  await page.close();
});
