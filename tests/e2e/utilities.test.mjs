// The utilities page in Chromium: against the real server on SQLite (the
// two downloads, an import of the downloaded data set, a refused file, the
// integrity check, the switched-off update check), and with the update and
// check endpoints answered by the test under a clock the test drives.
import assert from 'node:assert/strict';
import { readFile, writeFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { openServerAndBrowser, repoRoot } from './harness.mjs';

const fixtures = join(repoRoot, 'tests', 'e2e', 'fixtures');
const managedTables = ['nfr_control_link_overrides', 'security_nfr_control_links', 'security_nfrs',
  'stored_json_documents', 'vesk_controls'];
const hostile = '<img src=x onerror="window.__injected = (window.__injected || 0) + 1">';

const text = (page, id) => page.locator(`#${id}`).textContent();
const classes = (page, id) => page.locator(`#${id}`).evaluate((node) => [...node.classList]);

async function waitText(page, id, pattern) {
  await page.waitForFunction(([id, source]) => new RegExp(source).test(document.getElementById(id).textContent),
    [id, pattern.source]);
  return text(page, id);
}

// The requests the server logged for `method` and `path` so far.
function logged(server, method, path) {
  return server.stdout().split('\n').filter((line) => line.startsWith('[VESK] ') &&
    line.trimEnd().endsWith(`| ${method.padEnd(7)} ${path}`)).length;
}

describe('Utilities page on the real server', () => {
  const e2e = openServerAndBrowser({ acceptDownloads: true });
  let dir;

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'vesk-e2e-utilities-'));
    for (const [path, file] of [['/requirements/import', 'nist_requirements.json'],
      ['/security-nfrs/import', 'security_nfrs.json']]) {
      const res = await fetch(e2e.server.url(path), { method: 'POST', body: await readFile(join(fixtures, file)) });
      assert.equal(res.status, 200, await res.text());
    }
    // A stored document whose name is markup, carried through export and import.
    const saved = await fetch(e2e.server.url('/stored-json'), {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: hostile, source: 'e2e', content: { a: 1 } }),
    });
    assert.equal(saved.status, 200, await saved.text());
  });

  after(async () => {
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  async function download(page, label) {
    const [file] = await Promise.all([page.waitForEvent('download'), page.click(`text=${label}`)]);
    const path = join(dir, file.suggestedFilename());
    await file.saveAs(path);
    return { name: file.suggestedFilename(), path };
  }

  test('downloads, imports the downloaded data set, refuses a bad file and checks the database', async () => {
    const page = await e2e.browser.context.newPage();
    await page.goto('/utilities');
    assert.equal(await page.title(), 'Utilities · VESK');

    const backup = await download(page, 'Download database backup');
    assert.match(backup.name, /^veskapp-sqlite-backup-\d{8}-\d{6}\.db$/);
    const header = (await readFile(backup.path)).subarray(0, 16).toString('latin1');
    assert.equal(header, 'SQLite format 3\0');

    const dataSet = await download(page, 'Download data set');
    assert.match(dataSet.name, /^veskapp-data-export-\d{8}-\d{6}\.json$/);
    const parsed = JSON.parse(await readFile(dataSet.path, 'utf8'));
    assert.equal(parsed.version, 1);
    assert.deepEqual(Object.keys(parsed.tables).sort(), managedTables);
    const rows = Object.fromEntries(Object.entries(parsed.tables).map(([name, list]) => [name, list.length]));
    const total = Object.values(rows).reduce((a, b) => a + b, 0);
    assert.ok(rows.vesk_controls > 0 && rows.security_nfrs > 0 && rows.stored_json_documents === 1, JSON.stringify(rows));

    // Declined: nothing is sent, the status stays.
    const importsBefore = logged(e2e.server, 'POST', '/utilities/import');
    await page.setInputFiles('#fileInput', dataSet.path);
    let asked = '';
    page.once('dialog', (dialog) => { asked = dialog.message(); dialog.dismiss(); });
    await page.click('#importBtn');
    assert.equal(asked, `Overwrite this server's database with "${dataSet.name}"? This cannot be undone.`);
    // A request that was sent is logged before its answer; the check below asks the server after it.
    await (await fetch(e2e.server.url('/health'))).text();
    assert.equal(logged(e2e.server, 'POST', '/utilities/import'), importsBefore);
    assert.equal(await text(page, 'status'), 'No import run yet.');

    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#importBtn');
    const done = await waitText(page, 'status', /^Import (complete|failed)/);
    assert.equal(done, `Import complete: ${total} rows written across 5 tables.`);
    assert.deepEqual(await classes(page, 'status'), ['status', 'ok']);
    assert.equal(logged(e2e.server, 'POST', '/utilities/import'), importsBefore + 1);
    const lines = (await text(page, 'report')).split('\n');
    assert.equal(await page.isVisible('#report'), true);
    assert.deepEqual(lines.map((line) => line.slice(10)).sort(), managedTables);
    for (const line of lines) {
      const name = line.slice(10);
      assert.equal(line, `${String(rows[name]).padStart(8, ' ')}  ${name}`);
    }
    assert.equal(await page.isEnabled('#importBtn'), true);

    // The stored document came back with its name as text.
    const stored = await (await fetch(e2e.server.url('/stored-json'))).json();
    assert.deepEqual(stored.items.map((item) => item.name), [hostile]);

    const notDataSet = join(dir, 'notes <b>x<b> & y.json');
    await writeFile(notDataSet, 'this is not JSON');
    await page.setInputFiles('#fileInput', notDataSet);
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#importBtn');
    const failed = await waitText(page, 'status', /^Import failed/);
    assert.match(failed, /^Import failed: invalid data set file: .+ \(the database was left unchanged\)\.$/);
    assert.deepEqual(await classes(page, 'status'), ['status', 'err']);
    assert.equal(await page.isHidden('#report'), true);
    assert.equal(await text(page, 'report'), '');

    await page.click('#integrityBtn');
    assert.equal(await waitText(page, 'integrityStatus', /^(Database|Problems|Integrity)/), 'Database is consistent.');
    assert.deepEqual(await classes(page, 'integrityStatus'), ['status', 'ok']);
    assert.equal(await text(page, 'integrityReport'), 'ok');
    assert.equal(await page.isVisible('#integrityReport'), true);
    assert.equal(await page.isEnabled('#integrityBtn'), true);

    assert.equal(await waitText(page, 'updateStatus', /^This is/),
      'This is version 1.0.0. Update checks are switched off (-update-check=false).');
    assert.deepEqual(await classes(page, 'updateStatus'), ['status']);
    assert.equal(await page.isHidden('#updateBtn'), true);
    // A failure, a success and a plain line each keep their own colour under the theme.
    const colours = await page.evaluate(() => ['status', 'integrityStatus', 'updateStatus']
      .map((id) => getComputedStyle(document.getElementById(id)).color));
    assert.equal(new Set(colours).size, 3, JSON.stringify(colours));
    assert.equal(await page.evaluate(() => window.__injected ?? 0), 0);
    await page.close();
  });

  test('a submit without a file asks for one and sends nothing', async () => {
    const page = await e2e.browser.context.newPage();
    await page.goto('/utilities');
    const importsBefore = logged(e2e.server, 'POST', '/utilities/import');
    let dialogs = 0;
    page.on('dialog', (dialog) => { dialogs += 1; dialog.dismiss(); });
    // The field is required, so the browser itself stops a plain submit; the
    // script's own check is reached by a submit event past the validation.
    await page.evaluate(() => document.getElementById('importForm')
      .dispatchEvent(new Event('submit', { cancelable: true })));
    assert.equal(await text(page, 'status'), 'Choose a data set file to import.');
    assert.deepEqual(await classes(page, 'status'), ['status', 'err']);
    await (await fetch(e2e.server.url('/health'))).text();
    assert.equal(logged(e2e.server, 'POST', '/utilities/import'), importsBefore);
    assert.equal(dialogs, 0);
    await page.close();
  });
});

// An update status answer with "enabled" true; `extra` overrides members.
const enabledStatus = (extra = {}) => ({
  available: false, checked_at: '2026-12-16T10:00:00+01:00', current: '1.0.0', enabled: true, error: '',
  latest: '1.0.0', server: 'https://updates.example.test/latest.json', ...extra,
});
const offer = enabledStatus({ available: true, latest: '1.0.1' });

describe('Utilities page with answered endpoints', () => {
  const e2e = openServerAndBrowser();

  // A tab whose update endpoints (and integrity check) answer from the test:
  // `answers.status` and `answers.install` are functions of the call's number
  // returning {status, body} or "abort". With `clock`, the page's clock is
  // paused and each wait the page starts is recorded with its length.
  async function openPage({ status, install, check, clock = false }) {
    const page = await e2e.browser.context.newPage();
    const calls = { status: [], install: [], check: 0 };
    const answer = async (route, got) => {
      if (got === 'abort') return route.abort('connectionrefused');
      const body = typeof got.body === 'string' ? got.body : JSON.stringify(got.body);
      return route.fulfill({ status: got.status ?? 200, contentType: 'application/json', body });
    };
    await page.route('**/utilities/update', (route) => {
      calls.status.push(route.request());
      return answer(route, status(calls.status.length));
    });
    await page.route('**/utilities/update/install', (route) => {
      calls.install.push(route.request());
      return answer(route, install(calls.install.length));
    });
    if (check) {
      await page.route('**/utilities/integrity-check', (route) => {
        calls.check += 1;
        return answer(route, check);
      });
    }
    if (clock) {
      const now = Date.now();
      await page.clock.install({ time: now });
      await page.clock.pauseAt(now + 1000);
      await page.addInitScript(() => {
        window.__waits = [];
        const set = window.setTimeout;
        window.setTimeout = (fn, ms, ...rest) => {
          window.__waits.push({ ms, at: Date.now() });
          return set(fn, ms, ...rest);
        };
      });
    }
    await page.goto('/utilities');
    return { page, calls };
  }

  test('the status line for each kind of update status answer', async () => {
    const cases = [
      { name: 'up to date', status: { body: enabledStatus() }, text: 'This is version 1.0.0. It is up to date.',
        classes: ['status'], button: false },
      { name: 'newer release', status: { body: offer }, text: 'This is version 1.0.0. Version 1.0.1 is available.',
        classes: ['status', 'ok'], button: 'Install 1.0.1 and restart' },
      { name: 'check failed', status: { body: enabledStatus({ error: `dial tcp: refused ${hostile}` }) },
        text: `This is version 1.0.0. Could not check https://updates.example.test/latest.json: dial tcp: refused ${hostile}`,
        classes: ['status', 'err'], button: false },
      { name: 'switched off', status: { body: { current: '1.0.0', enabled: false, reason: `This build cannot update itself: ${hostile}.` } },
        text: `This is version 1.0.0. This build cannot update itself: ${hostile}.`, classes: ['status'], button: false },
      { name: 'error answer', status: { status: 500, body: { error: 'boom' } }, text: 'Update check failed: boom',
        classes: ['status', 'err'], button: false },
      { name: 'unreadable answer', status: { status: 503, body: '<html>gateway</html>' },
        text: 'Update check failed: HTTP 503', classes: ['status', 'err'], button: false },
    ];
    for (const c of cases) {
      const { page } = await openPage({ status: () => c.status, install: () => ({ status: 500, body: {} }) });
      const shown = await waitText(page, 'updateStatus', /^(This is|Update check failed)/);
      assert.equal(shown, c.text, c.name);
      assert.deepEqual(await classes(page, 'updateStatus'), c.classes, c.name);
      assert.equal(await page.isVisible('#updateBtn'), c.button !== false, c.name);
      if (c.button) assert.equal(await text(page, 'updateBtn'), c.button, c.name);
      assert.equal(await page.evaluate(() => window.__injected ?? 0), 0, c.name);
      await page.close();
    }
  });

  test('declining the install sends nothing; a refused install names the failure and enables the button', async () => {
    const { page, calls } = await openPage({ status: () => ({ body: offer }),
      install: () => ({ status: 502, body: { error: 'fetch https://updates.example.test/latest.json: timeout' } }) });
    await waitText(page, 'updateStatus', /available/);
    let asked = '';
    page.once('dialog', (dialog) => { asked = dialog.message(); dialog.dismiss(); });
    await page.click('#updateBtn');
    assert.equal(asked, 'Install version 1.0.1? The database is backed up first, then veskapp restarts; this page reloads when it is back.');
    assert.equal(await text(page, 'updateStatus'), 'This is version 1.0.0. Version 1.0.1 is available.');
    assert.equal(calls.install.length, 0);

    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#updateBtn');
    const failed = await waitText(page, 'updateStatus', /^Update failed/);
    assert.equal(failed, 'Update failed: fetch https://updates.example.test/latest.json: timeout');
    assert.deepEqual(await classes(page, 'updateStatus'), ['status', 'err']);
    assert.equal(await page.isEnabled('#updateBtn'), true);
    assert.equal(calls.install.length, 1);
    const request = calls.install[0];
    assert.equal(request.method(), 'POST');
    assert.equal(request.headers()['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(request.postData()), { version: '1.0.1' });
    await page.close();
  });

  // After a 202 the page looks again every 1.5 s, through failed looks,
  // until the status names the installed version; `back` is what the new
  // program answers as "current", or null when it never comes back.
  for (const back of ['1.0.1', 'v1.0.1', null]) {
    test(`after the install the page waits for ${back ?? 'a version that never comes'}`, async () => {
      // Looks after the install: a refused connection, an error page, the old
      // program still answering, then the new one (or the old one for good).
      const after = (n) => {
        if (n === 1) return { body: offer };
        if (n === 2) return 'abort';
        if (n === 3) return { status: 502, body: 'Bad Gateway' };
        if (n === 4 || back === null) return { body: offer };
        return { body: enabledStatus({ current: back, latest: '1.0.1' }) };
      };
      const { page, calls } = await openPage({ status: after, clock: true,
        install: () => ({ status: 202, body: { backup: '/data/veskapp-before-1.0.1-20261216-101112.db', version: '1.0.1' } }) });
      await waitText(page, 'updateStatus', /available/);
      page.once('dialog', (dialog) => dialog.accept());
      await page.click('#updateBtn');
      const installed = await waitText(page, 'updateStatus', /^Installed/);
      assert.equal(installed, 'Installed. Database backup: /data/veskapp-before-1.0.1-20261216-101112.db. Restarting...');
      assert.deepEqual(await classes(page, 'updateStatus'), ['status', 'ok']);
      assert.equal(await page.isDisabled('#updateBtn'), true);

      const reloaded = back === null ? null : page.waitForEvent('load');
      const start = await page.evaluate(() => Date.now());
      // Four looks bring the new program back: refused, 502, the old one, the new one.
      const looks = back === null ? 80 : 4;
      for (let k = 1; k <= looks; k += 1) {
        // The page has started its k-th wait; moving the clock by 1.5 s ends it.
        await page.waitForFunction((k) => window.__waits.filter((w) => w.ms === 1500).length >= k, k);
        await page.clock.runFor(1500);
        while (calls.status.length < k + 1) await new Promise((done) => setImmediate(done));
      }
      if (back !== null) {
        await reloaded;
        // The reloaded page asks for its status afresh and offers nothing.
        assert.equal(await waitText(page, 'updateStatus', /^This is/),
          `This is version ${back}. It is up to date.`);
        assert.equal(calls.status.length, 6);
        assert.equal(calls.install.length, 1);
        return page.close();
      }
      const waits = await page.evaluate(() => window.__waits.filter((w) => w.ms === 1500));
      assert.deepEqual(waits.map((w) => w.at - start), Array.from({ length: 80 }, (_, i) => i * 1500));
      const message = await waitText(page, 'updateStatus', /^veskapp did not/);
      assert.equal(message, 'veskapp did not come back as version 1.0.1 within two minutes. Check the window it runs in; ' +
        'the previous version is kept beside it as an .old file.');
      assert.deepEqual(await classes(page, 'updateStatus'), ['status', 'err']);
      assert.equal(await page.isDisabled('#updateBtn'), true);
      assert.equal(calls.status.length, 81);
      await page.close();
    });
  }

  test('the integrity report lists the integrity lines, then the foreign-key messages, and nothing when both are empty', async () => {
    const cases = [
      { name: 'problems', check: { body: { ok: false, integrity_check: ['row 3 missing from index x', hostile],
        foreign_key_issues: ['links row 7 violates its foreign key to nfrs'] } },
        status: 'Problems found — see details below.', classes: ['status', 'err'],
        report: `row 3 missing from index x\n${hostile}\nlinks row 7 violates its foreign key to nfrs` },
      { name: 'both empty', check: { body: { ok: true, integrity_check: [], foreign_key_issues: null } },
        status: 'Database is consistent.', classes: ['status', 'ok'], report: null },
      { name: 'lists missing', check: { body: { ok: false } }, status: 'Problems found — see details below.',
        classes: ['status', 'err'], report: null },
      { name: 'refused', check: { status: 400, body: { error: 'integrity check is only available for SQLite' } },
        status: 'Integrity check failed: integrity check is only available for SQLite', classes: ['status', 'err'], report: null },
      { name: 'unreadable', check: { status: 500, body: 'oops' }, status: 'Integrity check failed: HTTP 500',
        classes: ['status', 'err'], report: null },
    ];
    for (const c of cases) {
      const { page } = await openPage({ status: () => ({ body: enabledStatus() }), install: () => ({ body: {} }), check: c.check });
      await page.click('#integrityBtn');
      assert.equal(await waitText(page, 'integrityStatus', /^(Database|Problems|Integrity)/), c.status, c.name);
      assert.deepEqual(await classes(page, 'integrityStatus'), c.classes, c.name);
      assert.equal(await page.isVisible('#integrityReport'), c.report !== null, c.name);
      assert.equal(await text(page, 'integrityReport'), c.report ?? '', c.name);
      assert.equal(await page.isEnabled('#integrityBtn'), true, c.name);
      assert.equal(await page.evaluate(() => window.__injected ?? 0), 0, c.name);
      await page.close();
    }
  });
});
