// The README against the program: its first exercise, run as it is
// written (the commands of its first step in a copy of the checkout's
// tracked example files with a fresh home folder, the program on a free
// loopback port, then its browser steps in Chromium), and its table of
// options. Every text the README says the user sees is looked for both in
// the README and on the screen, so neither can drift from the other.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, readdir, readFile, rm, symlink } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { freePort, repoRoot, serverPath, withBrowser } from './harness.mjs';
import { readFigures } from './report_figures.mjs';

const readme = await readFile(join(repoRoot, 'README.md'), 'utf8');

// The section "A first exercise", its code blocks, and its text with every
// run of white space as one blank (the README wraps its lines).
function firstExercise() {
  const start = readme.indexOf('\n## A first exercise\n');
  assert.ok(start >= 0, 'the README has the section "A first exercise"');
  const end = readme.indexOf('\n## ', start + 1);
  const section = readme.slice(start, end < 0 ? undefined : end);
  const blocks = [...section.matchAll(/^ *```(\w*)\n([\s\S]*?)^ *```$/gm)]
    .map(([, lang, body]) => ({ lang, lines: body.split('\n').map((line) => line.trim()).filter((line) => line !== '') }));
  return { blocks, text: section.replace(/\s+/g, ' ') };
}

const exercise = firstExercise();
const says = (text) => assert.ok(exercise.text.includes(text), `the README's first exercise says ${JSON.stringify(text)}`);

// The exceptions of step 4 as the README's table gives them.
function exceptionsTable() {
  const rows = [...exercise.text.matchAll(/\| (\d+) \| ([^|]+?) \| (Full|Partial) \|/g)];
  return rows.map(([, id, summary, kind]) => ({ id, summary, partial: kind === 'Partial' }));
}

// A stand-in for a fresh clone after ./run: the tracked files of examples/,
// and a build/ folder holding the program under test and its documents.
async function freshClone(root) {
  const clone = join(root, 'clone');
  let tracked;
  try {
    tracked = execFileSync('git', ['-C', repoRoot, 'ls-files', '-z', '--', 'examples'], { encoding: 'utf8' })
      .split('\0').filter((path) => path !== '');
  } catch {
    // Not a git checkout (an unpacked archive): what the folder holds.
    tracked = (await readdir(join(repoRoot, 'examples'))).map((name) => `examples/${name}`);
  }
  assert.ok(tracked.includes('examples/security-nfr-scope.json'), `tracked example files: ${tracked}`);
  for (const path of tracked) {
    await mkdir(dirname(join(clone, path)), { recursive: true });
    await copyFile(join(repoRoot, path), join(clone, path));
  }
  await mkdir(join(clone, 'build'));
  await symlink(serverPath, join(clone, 'build', 'veskapp'));
  for (const name of await readdir(dirname(serverPath))) {
    if (name.endsWith('.md')) await symlink(join(dirname(serverPath), name), join(clone, 'build', name));
  }
  return clone;
}

const startTimeoutMs = 20_000;

// Runs step 1's commands with bash in `clone`; the last of them stays in the
// foreground, serving. Resolves once GET /health answers 200.
async function runStepOne(clone, home, port) {
  const [commands] = exercise.blocks.filter((block) => block.lang === 'sh');
  assert.ok(commands, 'step 1 gives its commands as a sh block');
  const env = { PATH: process.env.PATH, HOME: home, LISTEN_ADDR: `127.0.0.1:${port}`, UPDATE_CHECK: 'false' };
  // Its own process group, so that the stop reaches the program bash started.
  const child = spawn('bash', ['-euo', 'pipefail', '-c', commands.lines.join('\n')],
    { cwd: clone, env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  let exited = null;
  child.once('exit', (code, signal) => { exited = { code, signal }; });
  const stop = async () => {
    if (exited) return;
    process.kill(-child.pid, 'SIGTERM');
    for (let i = 0; i < 100 && !exited; i += 1) await sleep(100);
    if (!exited) process.kill(-child.pid, 'SIGKILL');
  };
  const deadline = Date.now() + startTimeoutMs;
  for (;;) {
    if (exited) throw new Error(`step 1 ended (${JSON.stringify(exited)}) before serving:\n${stderr}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(2000) });
      await res.arrayBuffer();
      if (res.status === 200) break;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) {
      await stop();
      throw new Error(`step 1 did not serve within ${startTimeoutMs} ms:\n${stderr}`);
    }
    await sleep(100);
  }
  return { stderr: () => stderr, stop };
}

test('the README\'s first exercise, run as written, shows what the README says', async () => {
  const root = await mkdtemp(join(tmpdir(), 'vesk-readme-'));
  const home = join(root, 'home');
  await mkdir(home);
  let server;
  try {
    const clone = await freshClone(root);
    const port = await freePort();
    server = await runStepOne(clone, home, port);

    // Step 1: the start-up lines, with the home folder of this run for /root.
    const logged = exercise.blocks.find((block) => block.lang === '' && block.lines.some((line) => line.startsWith('catalog files:')));
    assert.ok(logged, 'step 1 shows the lines the program logs');
    const lines = server.stderr().split('\n').map((line) => line.replace(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /, ''));
    for (const line of logged.lines) {
      assert.ok(line.includes('/root/') || !line.includes('/'), line);
      assert.ok(lines.includes(line.replace('/root/', `${home}/`)), `logged: ${line}\n--- stderr ---\n${server.stderr()}`);
    }

    await withBrowser(async (context) => {
      const page = context.pages()[0] ?? await context.newPage();

      // Step 2.
      says(`Open <http://127.0.0.1:8080/>`);
      await page.goto('/');
      await page.waitForURL('**/exceptions');
      await page.waitForFunction(() => state.dataLoaded || state.loadFailed);
      says('"Scope: 40 of 40 Security NFRs"');
      assert.equal(await page.textContent('#scopeSummary'), 'Scope: 40 of 40 Security NFRs');

      // Step 3: the scope file chosen from the clone.
      says('Press Import Scope and choose `examples/security-nfr-scope.json`');
      await page.locator('#importScopeBtn', { hasText: 'Import Scope' }).waitFor();
      await page.setInputFiles('#importScopeFile', join(clone, 'examples', 'security-nfr-scope.json'));
      await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Scope'));
      says('"Scope imported: 33 of 40 Security NFRs in scope."');
      assert.equal(await page.textContent('#status'), 'Scope imported: 33 of 40 Security NFRs in scope.');

      // Step 4: each NFR of the table found by its ID, ticked, partial where it says so.
      says('Press "2. Exceptions"');
      await page.getByRole('button', { name: '2. Exceptions', exact: true }).click();
      const table = exceptionsTable();
      assert.equal(table.length, 7);
      let described = false;
      for (const { id, summary, partial } of table) {
        await page.fill('#searchInput', id);
        const row = page.locator('#nfrList .nfr-row');
        assert.equal(await row.count(), 1, `one NFR found for ${id}`);
        assert.equal(await row.locator('strong').textContent(), summary);
        await row.locator('input.tick').click();
        if (!partial) continue;
        await row.locator('select.kind').selectOption({ label: 'Partial' });
        if (!described) {
          await page.locator('#selectedList .exception-card', { hasText: summary }).locator('textarea')
            .fill('Nightly backups run; the quarterly restore has not been tested this year.');
          described = true;
        }
      }
      says('"7 selected"');
      assert.equal(await page.textContent('#selectedCount'), '7 selected');

      // Step 5.
      says('Press Reporting & Data in the top bar: it opens Reports');
      await page.locator('#globalTopbar a', { hasText: 'Reporting & Data' }).click();
      await page.waitForURL((url) => url.pathname === '/reports' && url.search !== '');
      const figures = await readFigures(page);
      const seen = [
        ['Scope and selection', 'Security NFRs in scope', ['33'], '33 Security NFRs in scope'],
        ['Scope and selection', 'Exceptions', ['7'], '7 exceptions'],
        ['Scope and selection', 'Missed Requirements', ['9'], '9 missed requirements'],
        ['CIA coverage', 'Confidentiality (C)', ['63', '7', '11%', '4'],
          '"Confidentiality (C)" with a scope weight of 63, an excepted weight of 7, a share of 11% and 4 missed requirements'],
        ['Threat coverage', 'Denial of Service', ['42', '7.5', '18%', '4'], '"Denial of Service" has 7.5 of 42 excepted'],
      ];
      for (const [card, label, values, text] of seen) {
        says(text);
        assert.deepEqual(figures[card]?.[label], values, `${card} / ${label}`);
      }
      says('the nine missed requirements');
      assert.equal(await page.locator('main .lists section', { hasText: 'Missed requirements' }).locator('tbody tr').count(), 9);

      // Step 6.
      says('Press DORA in the side navigation');
      await page.locator('.global-sidenav a', { hasText: /^DORA$/ }).click();
      await page.waitForURL((url) => url.pathname === '/reports/dora' && url.search !== '');
      says('Its table "Articles and the exceptions against them"');
      const articles = page.locator('main .lists section', { hasText: 'Articles and the exceptions against them' }).locator('tbody tr');
      const rows = await articles.evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (cell) => cell.textContent)));
      says('"DORA Article 9 Protection and prevention" has 15 NFRs in scope and 4 exceptions');
      const article9 = rows.find(([regulation, reference]) => regulation === 'DORA' && reference === 'Article 9');
      assert.deepEqual([article9?.[2], article9?.[3], article9?.[5]], ['Protection and prevention', '15', '4']);
      says('the last row, "RTS on incident classification", is a whole RTS');
      assert.deepEqual(rows.at(-1).slice(0, 2), ['RTS on incident classification', '-']);
      says('A figure opens the list of what it counts');
      await articles.filter({ hasText: 'Protection and prevention' }).getByRole('link', { name: '15', exact: true }).click();
      await page.waitForURL('**/reports/dora/detail?**');
      assert.equal(await page.locator('main .lists tbody tr').count(), 15);

      // Step 7: the workbook of the tab's exercise, with the description typed in step 4.
      says('Press Exceptions Workbook in the side navigation, then "Download with this session\'s scope and exceptions (.xlsx)"');
      await page.goBack();
      await page.locator('.global-sidenav a', { hasText: 'Exceptions Workbook' }).click();
      await page.waitForURL('**/reports/exceptions-workbook');
      const link = page.getByRole('link', { name: 'Download with this session\'s scope and exceptions (.xlsx)' });
      await link.waitFor();
      const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
      assert.match(download.suggestedFilename(), /^veskapp-exceptions-workbook-\d{4}-\d{2}-\d{2}\.xlsx$/);
      const chunks = [];
      for await (const chunk of await download.createReadStream()) chunks.push(chunk);
      assert.equal(Buffer.concat(chunks).subarray(0, 2).toString('latin1'), 'PK');
    }, { baseURL: `http://127.0.0.1:${port}`, acceptDownloads: true });
  } finally {
    await server?.stop();
    await rm(root, { recursive: true, force: true });
  }
});

// The flags and defaults of the README's table of options, as `-h` gives them.
test('the README\'s table of options names every flag with the default the program shows', () => {
  const start = readme.indexOf('\n## Options\n');
  const section = readme.slice(start, readme.indexOf('\n## ', start + 1));
  const table = {};
  for (const [, flags, defaults] of section.matchAll(/^\|( `-[^|]+)\|[^|]*\|([^|]*)\|/gm)) {
    for (const [, flag] of flags.matchAll(/`-([\w-]+)`/g)) table[flag] = defaults.trim().replace(/^`(.*)`$/, '$1');
  }
  // Usage goes to the standard error; -h ends with status 0.
  const usage = spawnSync(serverPath, ['-h'], { encoding: 'utf8', env: { PATH: process.env.PATH } });
  assert.equal(usage.status, 0, usage.stderr);
  const shown = {};
  for (const [, flag, help] of usage.stderr.matchAll(/^ {2}-([\w-]+)(?: string)?\n\s+(.*)$/gm)) {
    const given = help.match(/\(default (?:"(.*)"|(true))\)$/);
    shown[flag] = given ? given[1] ?? given[2] : '';
  }
  for (const flag of Object.keys(shown)) if (table[flag] === 'false') table[flag] = '';
  assert.deepEqual(table, shown);
});
