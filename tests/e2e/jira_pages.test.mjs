// The Jira JSON Connector, Jira Reports and JSON_view pages in Chromium.
// The Jira pages run against the Jira test build of the server: the page
// calls the real endpoints, the server's own guarded client calls the stub
// Jira site https://jira.test in the server's process (fixtures/jira_site.json),
// and the stub's request log (jira-stub-requests.jsonl in the server's
// working folder) shows what reached Jira. Nothing leaves 127.0.0.1.
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { jiraTestServerPath, launchBrowser, openServerAndBrowser, repoRoot, startServer } from './harness.mjs';

const token = 'tok-s3cr3t-Zq9';
const email = 'ana@example.com';
const jiraURL = 'https://jira.test';
const hostile = '<img src=x onerror=alert(1)> & co';
const connectionKey = 'vesk_jira_connection';
const defaultFields = ['summary', 'status', 'assignee', 'priority', 'issuetype', 'created', 'updated', 'reporter'];
const site = JSON.parse(await readFile(join(repoRoot, 'tests', 'e2e', 'fixtures', 'jira_site.json'), 'utf8'));
const user = site.myself;

// Every request the stub Jira site of `server` has read, oldest first, with
// the search bodies parsed.
async function jiraRequests(server) {
  let text = '';
  try {
    text = await readFile(join(server.dataDir, 'jira-stub-requests.jsonl'), 'utf8');
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  return text.split('\n').filter(Boolean).map((line) => {
    const r = JSON.parse(line);
    return { ...r, path: r.target.split('?')[0], json: r.body ? JSON.parse(r.body) : null };
  });
}

// The requests that reach the stub while `fn` runs.
async function jiraRequestsDuring(server, fn) {
  const before = (await jiraRequests(server)).length;
  await fn();
  return (await jiraRequests(server)).slice(before);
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

async function storedDoc(server, id) {
  return (await (await fetch(server.url(`/stored-json/${id}`))).json());
}

// A fresh page on the connector with an empty saved connection and the
// connection fields filled; `alert` is counted rather than shown.
async function connectorPage(browser, fields = {}) {
  const page = await browser.context.newPage();
  await page.addInitScript(() => { window.alerted = 0; window.alert = () => { window.alerted += 1; }; });
  await page.goto('/jira/json');
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  const values = { baseUrl: jiraURL, email, token, ...fields };
  for (const [id, value] of Object.entries(values)) await page.fill(`#${id}`, value);
  return page;
}

// The JSON body of every POST the page sends to `path`.
function sentBodies(page, path) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === path) bodies.push(JSON.parse(r.postData()));
  });
  return bodies;
}

const outputJSON = async (page, id = 'output') => JSON.parse(await page.locator(`#${id}`).textContent());
const basic = (secret) => `Basic ${Buffer.from(`${email}:${secret}`).toString('base64')}`;

describe('Jira pages against the stub Jira site', () => {
  let server;  // the Jira test build with -allow-json-save
  let plain;  // the same build without it
  let browser;

  before(async () => {
    server = await startServer({ executable: jiraTestServerPath, args: ['-allow-json-save'] });
    plain = await startServer({ executable: jiraTestServerPath });
    browser = await launchBrowser({ baseURL: server.baseURL });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await plain?.stop();
  });

  test('the connector opens with its controls, restores all but the token and never stores the token', async () => {
    const page = await browser.context.newPage();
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

    const values = { baseUrl: jiraURL, email, projectKey: 'SEC', issueKey: 'SEC-1',
      jql: 'project = SEC', maxResults: '25', fileName: 'snap.json' };
    for (const [id, value] of Object.entries(values)) await page.fill(`#${id}`, `  ${value}  `.trimEnd());
    await page.fill('#token', token);
    await page.check('#includeLinked');
    await page.check('input[value="labels"]');
    await page.uncheck('input[value="reporter"]');

    const secrets = [token, Buffer.from(`${email}:${token}`).toString('base64'), Buffer.from(token).toString('base64')];
    const buttons = [
      ['#testAuthBtn', /^Authentication/, `Authentication succeeded: ${user.displayName}`],
      ['#loadBtn', /^Load(ed| failed)/, /^Loaded JSON snapshot\. Saved to SQLite #\d+\.$/],
      ['#exportBtn', /^Export(ed| failed)/, /^Exported to exports\/jira\/snap\.json \(\d+ bytes\)\.$/],
      ['#selectAllFieldsBtn', /selected/, 'All Jira fields selected.'],
      ['#clearAllFieldsBtn', /cleared/, 'All Jira fields cleared.'],
    ];
    for (const [button, done, want] of buttons) {
      await page.click(button);
      const status = await waitStatus(page, done);
      if (typeof want === 'string') assert.equal(status, want, button);
      else assert.match(status, want, button);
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

  test('an empty Max Results reaches Jira as 50, no boxes send [] and the snapshot keeps the default fields', async () => {
    const page = await connectorPage(browser, { baseUrl: ` ${jiraURL} `, email: ` ${email} `, token: ` ${token} `,
      projectKey: ' SEC ', maxResults: '' });
    const sent = sentBodies(page, '/jira/json/data');
    await page.click('#clearAllFieldsBtn');
    let status;
    const reached = await jiraRequestsDuring(server, async () => {
      await page.click('#loadBtn');
      status = await waitStatus(page, /^Load(ed| failed)/);
    });
    assert.match(status, /^Loaded JSON snapshot\. Saved to SQLite #\d+\.$/);
    assert.deepEqual(sent.at(-1), {
      base_url: jiraURL, email, api_token: ` ${token} `, project_key: 'SEC', issue_key: '', jql: '',
      fields: [], max_results: 50, include_children: false, include_linked: false,
    });

    // What Jira was asked: the project, then one search page of 50 with the
    // default fields, all with the trimmed credentials, over TLS to jira.test.
    assert.deepEqual(reached.map((r) => `${r.method} ${r.path}`),
      ['GET /rest/api/3/project/SEC', 'POST /rest/api/3/search/jql']);
    for (const r of reached) assert.deepEqual([r.authorization, r.server_name], [basic(token), 'jira.test']);
    assert.deepEqual(reached[1].json, { jql: 'project = "SEC" ORDER BY updated DESC', maxResults: 50, fields: defaultFields });

    const shown = await outputJSON(page);
    assert.deepEqual([shown.fields, shown.request_fields, shown.max_results], [defaultFields, defaultFields, 50]);
    assert.deepEqual(shown.project, { id: '10000', key: 'SEC', name: 'Security & <Risk>', self: site.projects.SEC.self });
    assert.deepEqual(shown.search.issues.map((i) => [i.key, i.fields.summary]),
      [['SEC-1', hostile], ['SEC-2', 'A & B'], ['SEC-3', 'Rotate the keys']]);
    assert.ok(!JSON.stringify(shown).includes('customfield_10020'));
    // The summary is shown as text inside the output block, never as an element.
    assert.equal(await page.locator('#output img').count(), 0);
    assert.equal(await page.evaluate(() => window.alerted), 0);

    const newest = (await storedList(server))[0];
    assert.match(status, new RegExp(`^Loaded JSON snapshot\\. Saved to SQLite #${newest.id}\\.$`));
    assert.match(newest.name, /^jira_snapshot_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.json$/);
    assert.equal(newest.source, 'jira-json');
    assert.deepEqual((await storedDoc(server, newest.id)).content, shown);
    await page.close();
  });

  test('child and linked work items are fetched one level deep with the chosen fields', async () => {
    const page = await connectorPage(browser, { issueKey: 'SEC-1', jql: 'project = SEC ORDER BY key' });
    await page.check('#includeChildren');
    await page.check('#includeLinked');
    await page.uncheck('input[value="reporter"]');
    await page.check('input[value="labels"]');
    const fields = [...defaultFields.filter((f) => f !== 'reporter'), 'labels'];
    let status;
    const reached = await jiraRequestsDuring(server, async () => {
      await page.click('#loadBtn');
      status = await waitStatus(page, /^Load(ed| failed)/);
    });
    assert.match(status, /^Loaded JSON snapshot\. Saved/);
    const shown = await outputJSON(page);
    assert.deepEqual(shown.request_fields, [...fields, 'subtasks', 'parent', 'issuelinks']);
    assert.deepEqual(shown.fields, fields);
    const related = shown.related_work_items;
    // SEC-1 is the issue key and the first search hit: one root.
    assert.deepEqual(related.root_issue_keys, ['SEC-1', 'SEC-2', 'SEC-3']);
    assert.deepEqual(Object.fromEntries(Object.entries(related.children_by_parent)
      .map(([k, v]) => [k, v.issues.map((i) => i.key)])), { 'SEC-1': ['SEC-3'], 'SEC-2': [], 'SEC-3': [] });
    // SEC-1's second link has only SEC-1 itself at its other end: skipped.
    assert.deepEqual(Object.fromEntries(Object.entries(related.linked_by_issue)
      .map(([k, v]) => [k, v.map((l) => [l.link.id, l.issue.key])])),
      { 'SEC-1': [['200', 'SEC-2']], 'SEC-2': [['200', 'SEC-1']], 'SEC-3': [] });

    const asked = reached.map((r) => (r.json ? `${r.method} ${r.json.jql} ${r.json.fields}` : `${r.method} ${r.target}`));
    const withRelations = encodeURIComponent([...fields, 'subtasks', 'parent', 'issuelinks'].join(','));
    const plainFields = encodeURIComponent(fields.join(','));
    assert.deepEqual(asked, [
      `GET /rest/api/3/issue/SEC-1?fields=${withRelations}`,
      `POST project = SEC ORDER BY key ${[...fields, 'subtasks', 'parent', 'issuelinks']}`,
      `POST parent = "SEC-1" ORDER BY updated DESC ${fields}`,
      `POST parent = "SEC-2" ORDER BY updated DESC ${fields}`,
      `POST parent = "SEC-3" ORDER BY updated DESC ${fields}`,
      `GET /rest/api/3/issue/SEC-2?fields=${plainFields}`,
      `GET /rest/api/3/issue/SEC-1?fields=${plainFields}`,
    ]);
    await page.close();
  });

  // Each failing case: the form (beyond the connection), the button, the
  // status expected, and whether any request may reach the stub.
  const failures = [
    { name: 'a token Jira refuses', fields: { token: 'expired-token' }, button: '#testAuthBtn',
      status: `Authentication failed: jira api error: status=401 body=${JSON.stringify(site.tokens['expired-token'].body)}`,
      reaches: 1 },
    { name: 'a Jira site in trouble', fields: { token: 'broken-token' }, button: '#testAuthBtn',
      status: 'Authentication failed: jira api error: status=500 body=<html>upstream & down</html>', reaches: 1 },
    { name: 'a plain http address', fields: { baseUrl: 'http://jira.test' }, button: '#testAuthBtn',
      status: 'Authentication failed: invalid base_url: endpoint must use https', reaches: 0 },
    { name: 'a host the test build does not know', fields: { baseUrl: 'https://acme.atlassian.net' }, button: '#testAuthBtn',
      status: /^Authentication failed: jira request failed: .*acme\.atlassian\.net: no such host/, reaches: 0 },
    { name: 'a loopback address', fields: { baseUrl: 'https://127.0.0.1' }, button: '#testAuthBtn',
      status: /^Authentication failed: jira request failed: .*connections to private or reserved addresses are not allowed$/,
      reaches: 0 },
    { name: 'a search that Jira fails', fields: { jql: 'project = SEC AND FAIL500' }, button: '#loadBtn',
      status: `Load failed: jira api error: status=500 body=${JSON.stringify(site.searches[0].body)}`, reaches: 1 },
    { name: 'a project Jira does not have', fields: { projectKey: 'NOPE' }, button: '#loadBtn',
      status: 'Load failed: jira api error: status=404 body={"errorMessages":["No project could be found with key \'NOPE\'."]}',
      reaches: 1 },
    { name: 'no e-mail', fields: { email: '  ', projectKey: 'SEC' }, button: '#loadBtn',
      status: 'Load failed: base_url, email, and api_token are required', reaches: 0 },
    { name: 'nothing to read', fields: {}, button: '#loadBtn',
      status: 'Load failed: provide at least one of project_key, issue_key, or jql', reaches: 0 },
  ];
  for (const c of failures) {
    test(`the connector reports ${c.name} in the status line and empties the output`, async () => {
      const page = await connectorPage(browser);
      await page.click('#testAuthBtn');
      await waitStatus(page, /^Authentication succeeded/);
      assert.equal((await outputJSON(page)).user.accountId, user.accountId);
      for (const [id, value] of Object.entries(c.fields)) await page.fill(`#${id}`, value);
      const before = await storedList(server);
      let status;
      const reached = await jiraRequestsDuring(server, async () => {
        await page.click(c.button);
        status = await waitStatus(page, /failed: /);
      });
      if (typeof c.status === 'string') assert.equal(status, c.status);
      else assert.match(status, c.status);
      assert.equal(reached.length, c.reaches, JSON.stringify(reached));
      assert.equal(await page.locator('#output').textContent(), '{}');
      assert.equal(await page.locator('#status *').count(), 0);
      assert.equal(await page.evaluate(() => window.alerted), 0);
      assert.deepEqual(await storedList(server), before, 'nothing saved');
      assert.ok(!status.includes(token));
      await page.close();
    });
  }

  // Who the site says the account is decides the greeting.
  const accounts = [
    { token, status: `Authentication succeeded: ${user.displayName}` },
    { token: 'email-only-token', status: 'Authentication succeeded: bo@example.com' },
    { token: 'id-only-token', status: 'Authentication succeeded: acc-cy-3' },
    { token: 'nameless-token', status: 'Authentication succeeded.' },
  ];
  test('test authentication names the account by its display name, e-mail or id', async () => {
    const page = await connectorPage(browser);
    for (const c of accounts) {
      await page.fill('#token', c.token);
      const reached = await jiraRequestsDuring(server, async () => {
        await page.click('#testAuthBtn');
        await waitStatus(page, /^Authentication succeeded/);
      });
      assert.equal(await statusText(page), c.status, c.token);
      assert.deepEqual(reached.map((r) => [r.method, r.target, r.authorization]),
        [['GET', '/rest/api/3/myself', basic(c.token)]]);
      const shown = await outputJSON(page);
      assert.equal(shown.ok, true);
      assert.equal(shown.user.accountId, c.token === token ? user.accountId : site.tokens[c.token].body.accountId);
      await page.fill('#token', '');
      await page.click('#testAuthBtn');
      await waitStatus(page, /^Authentication failed/);
    }
    await page.close();
  });

  // The one case the real path cannot make: the store refusing a save after
  // Jira answered. Only POST /stored-json is answered here.
  const refusedSaves = [
    { path: '/jira/json', fields: { projectKey: 'SEC' }, button: '#loadBtn', kept: '#output',
      status: 'Loaded JSON snapshot. SQLite save failed: failed to save JSON document' },
    { path: '/jira/reports', fields: { projectKey: 'SEC', jql: '' }, button: '#runBtn', kept: '#raw',
      status: 'Report completed. SQLite save failed: failed to save JSON document' },
  ];
  for (const c of refusedSaves) {
    test(`a refused save on ${c.path} keeps Jira's answer on the page`, async () => {
      const page = await browser.context.newPage();
      await page.route('**/stored-json', (route) => (route.request().method() === 'POST'
        ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"failed to save JSON document"}' })
        : route.continue()));
      await page.goto(c.path);
      for (const [id, value] of Object.entries({ baseUrl: jiraURL, email, token, ...c.fields })) await page.fill(`#${id}`, value);
      const before = await storedList(server);
      await page.click(c.button);
      assert.equal(await waitStatus(page, /save failed/), c.status);
      assert.equal((await outputJSON(page, c.kept.slice(1))).project_key, 'SEC');
      assert.deepEqual(await storedList(server), before);
      await page.close();
    });
  }

  test('export writes the snapshot under the server\'s working folder, and fails on a server without -allow-json-save', async () => {
    const cases = [
      { fileName: 'snap.json', file: 'snap.json' },
      { fileName: '../notes', file: 'notes.json' },
      { fileName: 'Report.JSON', file: 'Report.JSON' },
    ];
    const page = await connectorPage(browser, { projectKey: 'SEC' });
    for (const c of cases) {
      await page.fill('#fileName', c.fileName);
      await page.click('#exportBtn');
      const status = await waitStatus(page, /^Export(ed| failed)/);
      const m = status.match(/^Exported to (.+) \((\d+) bytes\)\.$/);
      assert.ok(m, status);
      assert.equal(m[1], join('exports', 'jira', c.file));
      const written = join(server.dataDir, 'exports', 'jira', c.file);
      assert.equal((await stat(written)).size, Number(m[2]), c.fileName);
      const text = await readFile(written, 'utf8');
      assert.deepEqual(JSON.parse(text), await outputJSON(page));
      assert.match(text, /^\{\n {2}"fields": \[\n {4}"summary",/, 'indented by two spaces');
      assert.ok(text.endsWith('}'), 'no line feed at the end');
      assert.equal(JSON.parse(text).project_key, 'SEC');
    }
    await page.close();

    // Without the option the route answers 404 with an empty body; the page
    // shows the browser's own message for reading that as JSON.
    const other = await browser.context.newPage();
    await other.goto(plain.url('/jira/json'));
    for (const [id, value] of Object.entries({ baseUrl: jiraURL, email, token, projectKey: 'SEC' })) await other.fill(`#${id}`, value);
    await other.click('#loadBtn');
    await waitStatus(other, /^Loaded JSON snapshot/);
    const loaded = await other.locator('#output').textContent();
    const parseMessage = await other.evaluate(async () => {
      try {
        await new Response('', { status: 404 }).json();
      } catch (error) {
        return error.message;
      }
      return 'parsed';
    });
    const reached = await jiraRequestsDuring(plain, async () => {
      await other.click('#exportBtn');
      await waitStatus(other, /^Export failed: /);
    });
    assert.equal(await statusText(other), `Export failed: ${parseMessage}`);
    assert.match(parseMessage, /JSON/);
    assert.equal(reached.length, 0);
    assert.equal(await other.locator('#output').textContent(), loaded, 'the output is left as it was');
    await assert.rejects(stat(join(plain.dataDir, 'exports')));
    await other.close();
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
    const doc = await storedDoc(server, newest.id);
    assert.equal(doc.content, 42);
    await page.close();
  });

  test('the reports page chooses the saved preset, runs it against Jira, draws the rows as text and saves the run', async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(() => { window.alerted = 0; window.alert = () => { window.alerted += 1; }; });
    await page.goto('/jira/json');
    await page.evaluate(() => localStorage.clear());
    await page.reload();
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

    for (const [id, value] of Object.entries({ baseUrl: jiraURL, email, token, projectKey: 'SEC', maxResults: '' })) {
      await page.fill(`#${id}`, value);
    }
    const sent = sentBodies(page, '/jira/reports/data');
    let status;
    const reached = await jiraRequestsDuring(server, async () => {
      await page.click('#runBtn');
      status = await waitStatus(page, /^Report/);
    });
    assert.deepEqual([sent.at(-1).max_results, sent.at(-1).preset_id], [100, 'aging_open_work']);
    assert.deepEqual(reached.map((r) => [r.path, r.authorization, r.json.jql, r.json.maxResults]), [[
      '/rest/api/3/search/jql', basic(token), 'project = "SEC" AND statusCategory != Done ORDER BY created ASC', 100]]);
    const rows = await page.locator('#rows tr').evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
    assert.deepEqual(rows, [
      ['SEC-1', hostile, 'To Do', 'To Do', 'High', 'Unassigned', 'Bug', '2026-12-02T09:00:00.000+0000'],
      ['SEC-2', 'A & B', 'Doing', 'In Progress', 'Low', 'Ana', 'Task', '2026-12-03T10:00:00.000+0000'],
      ['SEC-3', 'Rotate the keys', 'Closed', 'Done', 'Low', 'Bo', 'Sub-task', '2026-12-04T11:00:00.000+0000'],
    ]);
    assert.equal(await page.locator('#rows img').count(), 0);
    assert.equal(await page.evaluate(() => window.alerted), 0);
    const tiles = await page.evaluate(() => ['kpiTotal', 'kpiTodo', 'kpiInProgress', 'kpiDone'].map((id) => document.getElementById(id).textContent));
    assert.deepEqual(tiles, ['3', '1', '1', '1']);
    const raw = await outputJSON(page, 'raw');
    assert.deepEqual([raw.preset_id, raw.project_key, raw.max_results, raw.returned], ['aging_open_work', 'SEC', 100, 3]);
    assert.deepEqual(raw.summary, { done: 1, in_progress: 1, todo: 1, total: 3 });

    const newest = (await storedList(server))[0];
    assert.equal(status, `Report completed. Saved to SQLite #${newest.id}.`);
    assert.match(newest.name, /^jira_report_.*Z\.json$/);
    assert.equal(newest.source, 'jira-report');
    assert.equal(await page.inputValue('#storedJSONSelect'), String(newest.id));
    assert.deepEqual((await storedDoc(server, newest.id)).content, raw);

    // The saved connection holds the preset and the report JQL, never the token.
    const saved = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), connectionKey));
    assert.equal(saved.preset_id, 'aging_open_work');
    assert.ok('report_jql' in saved);
    assert.ok(!(await storageDump(page)).includes(token));
    await page.close();
  });

  test('a JQL override runs whatever the preset, and keeps the chosen preset id', async () => {
    const page = await browser.context.newPage();
    await page.goto('/jira/reports');
    await page.waitForFunction(() => document.getElementById('preset').options.length > 0);
    for (const [id, value] of Object.entries({ baseUrl: jiraURL, email, token, projectKey: 'SEC', jql: ' key = SEC-2 ' })) {
      await page.fill(`#${id}`, value);
    }
    await page.selectOption('#preset', 'sprint_health_open');
    const reached = await jiraRequestsDuring(server, async () => {
      await page.click('#runBtn');
      await waitStatus(page, /^Report completed/);
    });
    assert.deepEqual(reached.map((r) => r.json.jql), ['key = SEC-2']);
    const raw = await outputJSON(page, 'raw');
    assert.deepEqual([raw.preset_id, raw.jql], ['sprint_health_open', 'key = SEC-2']);
    await page.close();
  });

  const refusals = [
    { name: 'a token Jira refuses', fields: { token: 'expired-token' },
      status: `Report failed: jira api error: status=401 body=${JSON.stringify(site.tokens['expired-token'].body)}` },
    { name: 'a search Jira fails', fields: { jql: 'FAIL500' },
      status: `Report failed: jira api error: status=500 body=${JSON.stringify(site.searches[0].body)}` },
    { name: 'a blank project key', fields: { projectKey: ' ' }, status: 'Report failed: project_key is required' },
  ];
  for (const c of refusals) {
    test(`a report run refused for ${c.name} clears the result`, async () => {
      const page = await browser.context.newPage();
      await page.goto('/jira/reports');
      await page.waitForFunction(() => document.getElementById('preset').options.length > 0);
      for (const [id, value] of Object.entries({ baseUrl: jiraURL, email, token, projectKey: 'SEC', jql: '' })) {
        await page.fill(`#${id}`, value);
      }
      await page.click('#runBtn');
      await waitStatus(page, /^Report completed/);
      assert.equal(await page.locator('#kpiTotal').textContent(), '3');
      for (const [id, value] of Object.entries(c.fields)) await page.fill(`#${id}`, value);
      await page.click('#runBtn');
      assert.equal(await waitStatus(page, /^Report failed/), c.status);
      const tiles = await page.evaluate(() => ['kpiTotal', 'kpiTodo', 'kpiInProgress', 'kpiDone'].map((id) => document.getElementById(id).textContent));
      assert.deepEqual(tiles, ['0', '0', '0', '0']);
      assert.equal(await page.locator('#raw').textContent(), '{}');
      assert.equal(await page.locator('#rows tr').count(), 0);
      assert.equal(await page.locator('#status *').count(), 0);
      await page.close();
    });
  }

  test('a stored connector snapshot loads into the raw block with the one-row note', async () => {
    const page = await connectorPage(browser, { projectKey: 'SEC' });
    await page.click('#loadBtn');
    await waitStatus(page, /^Loaded JSON snapshot\. Saved/);
    const snapshot = await outputJSON(page);
    const snapshotDoc = (await storedList(server))[0];

    await page.goto('/jira/reports');
    await page.waitForFunction((id) => Array.from(document.getElementById('storedJSONSelect').options).some((o) => o.value === id),
      String(snapshotDoc.id));
    await page.selectOption('#storedJSONSelect', String(snapshotDoc.id));
    await page.click('#loadStoredJSONBtn');
    assert.equal(await waitStatus(page, /^Loaded stored JSON/), `Loaded stored JSON: ${snapshotDoc.name}.`);
    assert.deepEqual(await outputJSON(page, 'raw'), snapshot);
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
    for (const [id, value] of Object.entries({ baseUrl: jiraURL, email, token })) await page.fill(`#${id}`, value);
    await page.click('#testAuthBtn');
    assert.equal(await waitStatus(page, /^Authentication/), `Authentication succeeded: ${user.displayName}`);
    await page.goto('/jira/reports');
    await page.waitForFunction(() => document.getElementById('preset').options.length === 6);
    await page.close();
  });
});

describe('JSON_view', () => {
  const e2e = openServerAndBrowser();

  test('an empty catalog and an empty store', async () => {
    const page = await e2e.browser.context.newPage();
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
    const res = await fetch(e2e.server.url('/security-nfrs/import'), { method: 'POST', body: JSON.stringify(nfrs) });
    assert.equal(res.status, 200, await res.text());

    const page = await e2e.browser.context.newPage();
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/security-nfrs/json/data')) asked.push(new URL(r.url()).search); });
    await page.goto('/JSON_view');
    await waitStatus(page, /^Loaded 2/);
    assert.ok((await page.locator('#filterSelect option').allTextContents()).includes('R&D'));
    await page.selectOption('#filterSelect', 'R&D');
    assert.equal(await waitStatus(page, /^Loaded 1/), 'Loaded 1 security NFR entries.');
    assert.equal(asked.at(-1), '?domain=R%26D');
    assert.equal(await page.locator('#jsonOutput b').count(), 0);

    const family = await (await fetch(e2e.server.url('/requirements/family-json/data?family=AC'))).json();
    await page.selectOption('#sourceSelect', 'family-json');
    await waitStatus(page, /^Loaded \d+ requirements/);
    await page.selectOption('#filterSelect', 'AC');
    assert.equal(await waitStatus(page, /family AC\.$/), `Loaded ${Object.keys(family).length} requirements for family AC.`);
    assert.equal(await page.locator('#filterLabel').textContent(), 'Family');
    await page.close();
  });
});
