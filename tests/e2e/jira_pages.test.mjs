// The Jira JSON Connector, Jira Reports and JSON_view pages in Chromium.
// Jira's side is answered through page.route(): no request leaves the
// browser for a Jira site, and the server under test never calls one.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, startServer } from './harness.mjs';

const token = 'tok-s3cr3t-Zq9';
const email = 'ana@example.com';
const hostile = '<img src=x onerror=alert(1)> & co';
const connectionKey = 'vesk_jira_connection';
const defaultFields = ['summary', 'status', 'assignee', 'priority', 'issuetype', 'created', 'updated', 'reporter'];

function issue(key, summary, extra = {}) {
  return { id: key.replace(/\D/g, ''), key, fields: { summary, status: { name: 'To Do' }, ...extra } };
}

// What the server answers for a snapshot of project SEC: issues with a child and a link.
const snapshot = {
  fields: defaultFields,
  generated_at: '2026-12-16T10:00:00Z',
  include_children: true,
  include_linked: true,
  issue_key: '',
  jql: 'project = "SEC" ORDER BY updated DESC',
  max_results: 50,
  project: { id: '10', key: 'SEC', name: 'Security' },
  project_key: 'SEC',
  related_work_items: {
    children_by_parent: { 'SEC-1': { issues: [issue('SEC-3', 'child')] } },
    linked_by_issue: { 'SEC-1': [{ issue: issue('SEC-2', 'linked'), link: { type: { name: 'Blocks' } } }] },
    root_issue_keys: ['SEC-1', 'SEC-2'],
  },
  request_fields: [...defaultFields, 'subtasks', 'parent', 'issuelinks'],
  search: { issues: [issue('SEC-1', hostile), issue('SEC-2', 'linked')], isLast: true },
  source: 'jira-cloud-rest-v3',
};

const report = {
  items: [
    { key: 'SEC-1', summary: hostile, issue_type: 'Bug', status: 'To Do', status_category: 'To Do', assignee: '',
      priority: 'High', created: '2026-12-01', updated: '2026-12-02' },
    { key: 'SEC-2', summary: 'A & B', issue_type: 'Task', status: 'Doing', status_category: 'In Progress',
      assignee: 'Ana', priority: 'Low', created: '2026-12-01', updated: '2026-12-03' },
    { key: 'SEC-3', summary: 'done', issue_type: 'Task', status: 'Closed', status_category: 'Done', assignee: 'Bo',
      priority: 'Low', created: '2026-12-01', updated: '2026-12-04' },
  ],
  jql: 'project = "SEC" AND statusCategory != Done ORDER BY created ASC',
  max_results: 100,
  preset_id: 'aging_open_work',
  project_key: 'SEC',
  raw: { issues: [] },
  returned: 3,
  summary: { done: 1, in_progress: 1, todo: 1, total: 3 },
};

const user = { accountId: 'acc-1', displayName: 'Ana <Admin>', emailAddress: email };

// Answers the Jira endpoints of `page` from `answers` (path -> {status, body}
// or a function of the request body) and records every request body.
async function routeJira(page, answers) {
  const seen = [];
  for (const [path, answer] of Object.entries(answers)) {
    await page.route(`**${path}`, async (route) => {
      const body = JSON.parse(route.request().postData() || 'null');
      seen.push({ path, body });
      const got = typeof answer === 'function' ? answer(body) : answer;
      await route.fulfill({ status: got.status ?? 200, contentType: 'application/json',
        body: typeof got.body === 'string' ? got.body : JSON.stringify(got.body) });
    });
  }
  return seen;
}

const statusText = (page) => page.locator('#status').textContent();

async function waitStatus(page, pattern) {
  await page.waitForFunction((source) => new RegExp(source).test(document.getElementById('status').textContent),
    pattern.source);
  return statusText(page);
}

// The whole of local storage as one text, to look for secrets in.
const storageDump = (page) => page.evaluate(() => JSON.stringify(Object.entries(localStorage)));

async function storedList(server) {
  return (await (await fetch(server.url('/stored-json'))).json()).items;
}

describe('Jira pages', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer();
    browser = await launchBrowser({ baseURL: server.baseURL });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the connector opens with its controls, restores all but the token and never stores the token', async () => {
    const page = await browser.context.newPage();
    await routeJira(page, {
      '/jira/json/test-auth': { body: { ok: true, user } },
      '/jira/json/data': { body: snapshot },
      '/jira/json/export': { body: { path: 'exports/jira/s.json', file: 's.json', bytes: 12, snapshot } },
    });
    await page.goto('/jira/json');
    assert.equal(await page.title(), 'Jira JSON Connector · VESK');
    assert.equal(await page.locator('main h1').first().textContent(), 'Jira JSON Connector');
    const first = await page.evaluate(() => ({
      boxes: Array.from(document.querySelectorAll('input[name="jiraField"]'), (b) => [b.value, b.checked]),
      max: document.getElementById('maxResults').value,
      output: document.getElementById('output').textContent,
      token: [document.getElementById('token').type, document.getElementById('token').placeholder],
    }));
    assert.equal(first.boxes.length, 24);
    assert.deepEqual(first.boxes.filter(([, on]) => on).map(([v]) => v), defaultFields);
    assert.deepEqual([first.max, first.output, first.token], ['50', '{}', ['password', 'Atlassian API token']]);

    const values = { baseUrl: 'https://jira.test', email, projectKey: 'SEC', issueKey: 'SEC-1',
      jql: 'project = SEC', maxResults: '25', fileName: 'snap.json' };
    for (const [id, value] of Object.entries(values)) await page.fill(`#${id}`, `  ${value}  `.trimEnd());
    await page.fill('#token', token);
    await page.check('#includeLinked');
    await page.check('input[value="labels"]');
    await page.uncheck('input[value="reporter"]');

    const secrets = [token, Buffer.from(`${email}:${token}`).toString('base64'), Buffer.from(token).toString('base64')];
    const buttons = [
      ['#testAuthBtn', /^Authentication succeeded/], ['#loadBtn', /^Loaded JSON snapshot/],
      ['#exportBtn', /^Exported to/], ['#selectAllFieldsBtn', /selected/], ['#clearAllFieldsBtn', /cleared/],
    ];
    for (const [button, done] of buttons) {
      await page.click(button);
      await waitStatus(page, done);
      const dump = await storageDump(page);
      for (const secret of secrets) assert.ok(!dump.includes(secret), `${button} stored ${secret}`);
    }
    await page.check('input[value="labels"]');
    await page.reload();
    const restored = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).value])),
      [...Object.keys(values), 'token']);
    assert.deepEqual(restored, { ...Object.fromEntries(Object.entries(values).map(([k, v]) => [k, v.trim()])),
      maxResults: '25', token: '' });
    assert.equal(await page.isChecked('#includeLinked'), true);
    assert.equal(await page.isChecked('#includeChildren'), false);
    const checked = await page.locator('input[name="jiraField"]:checked').evaluateAll((b) => b.map((x) => x.value));
    assert.deepEqual(checked, ['labels']);
    await page.close();
  });

  test('the connector sends the payloads as the form holds them and saves the snapshot', async () => {
    const page = await browser.context.newPage();
    const seen = await routeJira(page, { '/jira/json/data': { body: snapshot } });
    await page.goto('/jira/json');
    // The earlier test's saved connection would fill the form.
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.fill('#baseUrl', ' https://jira.test ');
    await page.fill('#email', ` ${email} `);
    await page.fill('#token', ` ${token} `);
    await page.fill('#projectKey', ' SEC ');
    await page.fill('#maxResults', '');
    await page.click('#clearAllFieldsBtn');
    await page.click('#loadBtn');
    const status = await waitStatus(page, /^Loaded JSON snapshot\./);
    assert.deepEqual(seen.at(-1).body, {
      base_url: 'https://jira.test', email, api_token: ` ${token} `, project_key: 'SEC', issue_key: '', jql: '',
      fields: [], max_results: 50, include_children: false, include_linked: false,
    });
    assert.deepEqual(JSON.parse(await page.locator('#output').textContent()), snapshot);
    assert.deepEqual(JSON.parse(await page.locator('#output').textContent()).fields, defaultFields);
    // The summary is shown as text inside the output block, never as an element.
    assert.equal(await page.locator('#output img').count(), 0);

    const newest = (await storedList(server))[0];
    assert.match(status, new RegExp(`^Loaded JSON snapshot\\. Saved to SQLite #${newest.id}\\.$`));
    assert.match(newest.name, /^jira_snapshot_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.json$/);
    assert.equal(newest.source, 'jira-json');
    await page.close();
  });

  test('a local file is shown and saved under its own name, an invalid one is refused', async () => {
    const page = await browser.context.newPage();
    await page.goto('/jira/json');
    const cases = [
      { name: 'bare.json', text: '42', output: '42', status: /^Loaded local JSON file: bare\.json\. Saved to SQLite #\d+\.$/ },
      { name: 'broken.json', text: '{"a":', output: '{}', status: /^Local file is not valid JSON: .+/ },
    ];
    for (const c of cases) {
      await page.setInputFiles('#localFile', { name: c.name, mimeType: 'application/json', buffer: Buffer.from(c.text) });
      const status = await waitStatus(page, /^(Loaded|Local file)/);
      assert.match(status, c.status, c.name);
      assert.equal(await page.locator('#output').textContent(), c.output, c.name);
      assert.equal(await page.evaluate(() => document.getElementById('localFile').value), '', c.name);
    }
    const newest = (await storedList(server))[0];
    assert.deepEqual([newest.name, newest.source], ['bare.json', 'local-json-file']);
    const doc = await (await fetch(server.url(`/stored-json/${newest.id}`))).json();
    assert.equal(doc.content, 42);
    await page.close();
  });

  test('test authentication and export report Jira and server failures in the status line', async () => {
    const page = await browser.context.newPage();
    const refusal = 'jira api error: status=401 body={"errorMessages":["<b>no</b>"]}';
    await routeJira(page, { '/jira/json/test-auth': { status: 401, body: { error: refusal } } });
    await page.goto('/jira/json');
    await page.fill('#output', '').catch(() => {});
    await page.click('#testAuthBtn');
    assert.equal(await waitStatus(page, /^Authentication failed/), `Authentication failed: ${refusal}`);
    assert.equal(await page.locator('#output').textContent(), '{}');
    assert.equal(await page.locator('#status b').count(), 0);

    await page.unroute('**/jira/json/test-auth');
    await routeJira(page, { '/jira/json/test-auth': { body: { ok: true, user } } });
    await page.click('#testAuthBtn');
    assert.equal(await waitStatus(page, /^Authentication succeeded/), 'Authentication succeeded: Ana <Admin>');

    // This server runs without allow-json-save: 404 with an empty body.
    await page.click('#exportBtn');
    const failed = await waitStatus(page, /^Export failed: /);
    assert.ok(failed.length > 'Export failed: '.length, failed);
    assert.match(failed, /JSON/);

    await routeJira(page, { '/jira/json/export': { body: { path: 'exports/jira/snap.json', file: 'snap.json', bytes: 321, snapshot } } });
    await page.click('#exportBtn');
    assert.equal(await waitStatus(page, /^Exported/), 'Exported to exports/jira/snap.json (321 bytes).');
    await page.close();
  });

  test('the reports page chooses the saved preset, draws a run as text and saves it', async () => {
    const page = await browser.context.newPage();
    const seen = await routeJira(page, { '/jira/reports/data': { body: report } });
    await page.addInitScript(() => { window.alerted = 0; window.alert = () => { window.alerted += 1; }; });
    await page.goto('/jira/json');
    await page.fill('#maxResults', '50');
    await page.goto('/jira/reports');
    assert.equal(await page.title(), 'Jira Reports · VESK');
    await page.waitForFunction(() => document.getElementById('preset').options.length > 0);
    assert.equal(await page.inputValue('#maxResults'), '50');
    assert.equal(await page.locator('#preset option').count(), 6);
    await page.selectOption('#preset', 'aging_open_work');
    assert.equal(await statusText(page), 'Open items ordered by age to surface long-running tickets.');

    await page.reload();
    await page.waitForFunction(() => document.getElementById('preset').options.length > 0);
    assert.equal(await page.inputValue('#preset'), 'aging_open_work');
    assert.equal(await statusText(page), 'Open items ordered by age to surface long-running tickets.');

    await page.fill('#projectKey', 'SEC');
    await page.fill('#maxResults', '');
    await page.click('#runBtn');
    const status = await waitStatus(page, /^Report completed/);
    assert.equal(seen.at(-1).body.max_results, 100);
    assert.equal(seen.at(-1).body.preset_id, 'aging_open_work');
    const rows = await page.locator('#rows tr').evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
    assert.deepEqual(rows[0], ['SEC-1', hostile, 'To Do', 'To Do', 'High', 'Unassigned', 'Bug', '2026-12-02']);
    assert.equal(rows[1][1], 'A & B');
    assert.equal(await page.locator('#rows img').count(), 0);
    assert.equal(await page.evaluate(() => window.alerted), 0);
    const tiles = await page.evaluate(() => ['kpiTotal', 'kpiTodo', 'kpiInProgress', 'kpiDone'].map((id) => document.getElementById(id).textContent));
    assert.deepEqual(tiles, ['3', '1', '1', '1']);
    assert.deepEqual(JSON.parse(await page.locator('#raw').textContent()), report);

    const newest = (await storedList(server))[0];
    assert.equal(status, `Report completed. Saved to SQLite #${newest.id}.`);
    assert.match(newest.name, /^jira_report_.*Z\.json$/);
    assert.equal(newest.source, 'jira-report');
    assert.equal(await page.inputValue('#storedJSONSelect'), String(newest.id));

    // The saved connection holds the preset and the report JQL, never the token.
    const saved = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), connectionKey));
    assert.equal(saved.preset_id, 'aging_open_work');
    assert.ok('report_jql' in saved);
    await page.close();
  });

  test('a refused run clears the result, and a stored snapshot loads into the raw block', async () => {
    const page = await browser.context.newPage();
    await routeJira(page, {
      '/jira/reports/data': { status: 502, body: { error: 'jira api error: status=500 body=oops' } },
      '/jira/json/data': { body: snapshot },
    });
    await page.goto('/jira/json');
    await page.click('#loadBtn');
    await waitStatus(page, /^Loaded JSON snapshot\. Saved/);
    const snapshotDoc = (await storedList(server))[0];

    await page.goto('/jira/reports');
    await page.fill('#projectKey', 'SEC');
    await page.click('#runBtn');
    assert.equal(await waitStatus(page, /^Report failed/), 'Report failed: jira api error: status=500 body=oops');
    const tiles = await page.evaluate(() => ['kpiTotal', 'kpiTodo', 'kpiInProgress', 'kpiDone'].map((id) => document.getElementById(id).textContent));
    assert.deepEqual(tiles, ['0', '0', '0', '0']);
    assert.equal(await page.locator('#raw').textContent(), '{}');
    assert.equal(await page.locator('#rows tr').count(), 0);

    await page.selectOption('#storedJSONSelect', String(snapshotDoc.id));
    await page.click('#loadStoredJSONBtn');
    assert.equal(await waitStatus(page, /^Loaded stored JSON/), `Loaded stored JSON: ${snapshotDoc.name}.`);
    assert.deepEqual(JSON.parse(await page.locator('#raw').textContent()), snapshot);
    const rows = await page.locator('#rows tr').evaluateAll((trs) => trs.map((tr) => [tr.cells.length, tr.cells[0].colSpan, tr.textContent]));
    assert.deepEqual(rows, [[1, 8, 'Stored JSON loaded in raw output.']]);
    await page.close();
  });

  test('the connector drops the preset and report JQL that the reports page saved', async () => {
    const page = await browser.context.newPage();
    await page.goto('/jira/reports');
    await page.waitForFunction(() => document.getElementById('preset').options.length > 0);
    await page.selectOption('#preset', 'high_priority_open');
    await page.fill('#jql', 'project = X');
    let saved = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), connectionKey));
    assert.deepEqual([saved.preset_id, saved.report_jql], ['high_priority_open', 'project = X']);
    await page.goto('/jira/json');
    await page.click('#selectAllFieldsBtn');
    saved = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), connectionKey));
    assert.ok(!('preset_id' in saved) && !('report_jql' in saved), JSON.stringify(saved));
    assert.equal(saved.fields.length, 24);
    await page.close();
  });

  test('blocked storage leaves both pages working', async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(() => {
      Storage.prototype.getItem = () => { throw new Error('blocked'); };
      Storage.prototype.setItem = () => { throw new Error('blocked'); };
    });
    await page.goto('/jira/json');
    await page.click('#clearAllFieldsBtn');
    assert.equal(await statusText(page), 'All Jira fields cleared.');
    await page.goto('/jira/reports');
    await page.waitForFunction(() => document.getElementById('preset').options.length === 6);
    await page.close();
  });
});

describe('JSON_view', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer();
    browser = await launchBrowser({ baseURL: server.baseURL });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('an empty catalog and an empty store', async () => {
    const page = await browser.context.newPage();
    await page.goto('/JSON_view');
    assert.equal(await page.title(), 'JSON_view · VESK');
    assert.equal(await waitStatus(page, /^Loaded/), 'Loaded 0 security NFR entries.');
    assert.deepEqual(await page.locator('#filterSelect option').allTextContents(), ['All Domains']);
    assert.equal(await page.locator('#jsonOutput').textContent(), '{}');
    await page.selectOption('#sourceSelect', 'stored-json');
    assert.equal(await waitStatus(page, /^No stored/), 'No stored JSON documents are available.');
    assert.equal(await page.locator('#filterLabel').textContent(), 'Saved JSON');
    assert.equal(await page.locator('#jsonOutput').textContent(), '{}');
    await page.close();
  });

  test('a domain with & is sent encoded and shown as text, and a family loads', async () => {
    const nfrs = { 1: { Summary: '<b>x</b>', ID: '1', Domain: 'R&D', Weight: 3, 'NIST Mapping': 'AC-2' },
                   2: { Summary: 'y', ID: '2', Domain: 'Ops', Weight: 3, 'NIST Mapping': 'AU-2' } };
    const res = await fetch(server.url('/security-nfrs/import'), { method: 'POST', body: JSON.stringify(nfrs) });
    assert.equal(res.status, 200, await res.text());

    const page = await browser.context.newPage();
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/security-nfrs/json/data')) asked.push(new URL(r.url()).search); });
    await page.goto('/JSON_view');
    await waitStatus(page, /^Loaded 2/);
    assert.ok((await page.locator('#filterSelect option').allTextContents()).includes('R&D'));
    await page.selectOption('#filterSelect', 'R&D');
    assert.equal(await waitStatus(page, /^Loaded 1/), 'Loaded 1 security NFR entries.');
    assert.equal(asked.at(-1), '?domain=R%26D');
    assert.equal(await page.locator('#jsonOutput b').count(), 0);

    const family = await (await fetch(server.url('/requirements/family-json/data?family=AC'))).json();
    await page.selectOption('#sourceSelect', 'family-json');
    await waitStatus(page, /^Loaded \d+ requirements/);
    await page.selectOption('#filterSelect', 'AC');
    assert.equal(await waitStatus(page, /family AC\.$/), `Loaded ${Object.keys(family).length} requirements for family AC.`);
    assert.equal(await page.locator('#filterLabel').textContent(), 'Family');
    await page.close();
  });
});
