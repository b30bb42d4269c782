// Browser-test harness: a real veskapp on a free loopback port with its own
// SQLite file, and a headless Debian chromium with its own profile.
//
//   const server = await startServer();
//   await withBrowser(async (context) => { await context.pages()[0].goto(server.url('/health')); });
//   await server.stop();

import { spawn } from 'node:child_process';
import { constants as fsConstants } from 'node:fs';
import { access, mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

// The checkout's root, two levels above this file.
export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

// The server under test: $VESKAPP, or the default CMake build's executable.
export const serverPath = resolve(process.env.VESKAPP || join(repoRoot, 'build', 'veskapp'));

// The Jira test build of the server: the same program with a stub Jira site
// (https://jira.test) in its own process; $VESKAPP_JIRA_TEST, or the default
// CMake build's. Its working folder gets jira-stub-requests.jsonl, one line
// per request that the stub read.
export const jiraTestServerPath = resolve(process.env.VESKAPP_JIRA_TEST ||
  join(repoRoot, 'build', 'tests', 'app', 'veskapp_jira_test'));

// The browser: Debian's package, never one that playwright downloads.
export const chromiumPath = '/usr/bin/chromium';

const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// Options the server also reads from the environment; a developer's shell
// must not point the test server at a real database or a sync target.
const serverEnvOptions = [
  'LISTEN_ADDR',
  'SQLITE_PATH',
  'DATABASE_URL',
  'ALLOW_JSON_SAVE',
  'SYNC_TO',
  'SYNC_FROM',
  'DOCS_DIR',
  'UPDATE_CHECK',
];

const startTimeoutMs = 20_000;
const pollIntervalMs = 100;
const pollRequestTimeoutMs = 2_000;
const stopTimeoutMs = 10_000;
const outputLimit = 64 * 1024;

// Servers still running, killed hard if the test process ends without
// stopping them, so that no veskapp outlives a crashed test run.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// A loopback port that was free a moment ago. Another process may take it
// before the server binds; the server then exits early and says so.
export async function freePort() {
  const probe = createServer();
  await new Promise((done, fail) => {
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', done);
  });
  const { port } = probe.address();
  await new Promise((done) => probe.close(done));
  return port;
}

// Keeps the last `outputLimit` bytes of a stream, enough for the server's
// final complaint without holding a long log in memory.
function tail(stream) {
  let text = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    text = (text + chunk).slice(-outputLimit);
  });
  return () => text;
}

function describeExit(code, signal) {
  return signal ? `signal ${signal}` : `status ${code}`;
}

// Starts veskapp (or `executable`, such as jiraTestServerPath) and resolves
// once GET /health answers 200. `args` are added after the harness's own
// flags; `env` is merged into the cleaned environment. Rejects, with the server's standard error in the message,
// when the executable is missing, exits early or does not answer in time.
export async function startServer({ args = [], env = {}, executable = serverPath } = {}) {
  try {
    await access(executable, fsConstants.X_OK);
  } catch {
    throw new Error(`server executable not found or not executable: ${executable}\n` +
      'build it first (cmake --build build) or set VESKAPP (VESKAPP_JIRA_TEST for the Jira test build) to its path');
  }

  const dataDir = await mkdtemp(join(tmpdir(), 'vesk-e2e-server-'));
  const port = await freePort();
  const baseURL = `http://127.0.0.1:${port}`;
  const childEnv = { ...process.env };
  for (const name of serverEnvOptions) delete childEnv[name];
  Object.assign(childEnv, env);

  const child = spawn(executable, [
    '-listen-addr', `127.0.0.1:${port}`,
    '-sqlite-path', join(dataDir, 'veskapp.db'),
    '-update-check=false',
    ...args,
  ], { cwd: dataDir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const stdout = tail(child.stdout);
  const stderr = tail(child.stderr);

  let exited = null;
  const exit = new Promise((done) => {
    child.once('exit', (code, signal) => {
      running.delete(child);
      exited = { code, signal };
      done(exited);
    });
    // A spawn failure (EACCES, a bad interpreter) brings no exit event.
    child.once('error', (error) => {
      running.delete(child);
      exited = { code: null, signal: null, error };
      done(exited);
    });
  });

  const report = (what) => {
    const err = stderr().trimEnd();
    const out = stdout().trimEnd();
    return `${what}\n  executable: ${executable}\n  address: ${baseURL}\n` +
      `--- server stderr ---\n${err || '(empty)'}\n--- end of server stderr ---` +
      (out ? `\n--- server stdout ---\n${out}\n--- end of server stdout ---` : '');
  };

  const stop = async () => {
    if (!exited) {
      child.kill('SIGTERM');
      // Unreferenced, so that a quick exit does not keep node waiting.
      const quit = await Promise.race([exit, sleep(stopTimeoutMs, null, { ref: false })]);
      if (!quit) {
        child.kill('SIGKILL');
        await exit;
      }
    }
    await rm(dataDir, { recursive: true, force: true });
    return exited;
  };

  const deadline = Date.now() + startTimeoutMs;
  for (;;) {
    if (exited) {
      await rm(dataDir, { recursive: true, force: true });
      const why = exited.error ? `could not start: ${exited.error.message}` :
        `exited with ${describeExit(exited.code, exited.signal)}`;
      throw new Error(report(`veskapp ${why} before GET /health answered 200`));
    }
    try {
      const res = await fetch(`${baseURL}/health`, { signal: AbortSignal.timeout(pollRequestTimeoutMs) });
      await res.arrayBuffer();
      if (res.status === 200) break;
    } catch {
      // Not listening yet, or too slow to answer this look: try again.
    }
    if (Date.now() > deadline) {
      await stop();
      throw new Error(report(`veskapp did not answer GET /health with 200 within ${startTimeoutMs} ms`));
    }
    await Promise.race([exit, sleep(pollIntervalMs, null, { ref: false })]);
  }

  return {
    baseURL,
    port,
    dataDir,
    process: child,
    // The absolute address of a path on this server.
    url: (path) => new URL(path, baseURL).href,
    stdout,
    stderr,
    // Ends the server (SIGTERM, SIGKILL after a bound), removes its folder,
    // and resolves with how it ended ({code, signal}).
    stop,
  };
}

// Runs `fn(server)` against a fresh server and stops it afterwards, also
// when `fn` fails.
export async function withServer(fn, options) {
  const server = await startServer(options);
  try {
    return await fn(server);
  } finally {
    await server.stop();
  }
}

// Launches chromium with a fresh profile; resolves with the browser context
// (one blank page open) and a `close` that also removes the profile.
export async function launchBrowser(contextOptions = {}) {
  try {
    await access(chromiumPath, fsConstants.X_OK);
  } catch {
    throw new Error(`${chromiumPath} is missing: install Debian's chromium package (apt-get install chromium)`);
  }
  const profile = await mkdtemp(join(tmpdir(), 'vesk-e2e-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: chromiumArgs,
      ...contextOptions,
    });
  } catch (error) {
    await rm(profile, { recursive: true, force: true });
    throw error;
  }
  const close = async () => {
    try {
      await context.close();
    } finally {
      await rm(profile, { recursive: true, force: true });
    }
  };
  return { context, close };
}

// Runs `fn(context)` in a fresh browser and closes it afterwards, also when
// `fn` fails.
export async function withBrowser(fn, contextOptions) {
  const { context, close } = await launchBrowser(contextOptions);
  try {
    return await fn(context);
  } finally {
    await close();
  }
}

// Runs `fn(page, server)` on a fresh server with a fresh browser whose
// relative addresses resolve against that server.
export async function withPage(fn, { server: serverOptions, browser: contextOptions } = {}) {
  return withServer((server) => withBrowser(async (context) => {
    const page = context.pages()[0] ?? await context.newPage();
    return fn(page, server);
  }, { baseURL: server.baseURL, ...contextOptions }), serverOptions);
}

// One server and one browser for the tests of a file (or of the suite this is
// called in): started before the first test, closed after the last. The
// browser's relative addresses resolve against the server. `ready` (fixtures
// to load) runs once both are up, in the same hook: hooks at the top level of
// a file are not run one after the other, so a `before` of the caller's own
// could find neither.
//
//   const e2e = openServerAndBrowser({ viewport: { width: 1280, height: 800 } }, { ready: loadFixtures });
//   test('…', async () => { const page = await e2e.browser.context.newPage(); … });
export function openServerAndBrowser(contextOptions = {}, { server: serverOptions, ready } = {}) {
  const opened = { server: null, browser: null };
  before(async () => {
    opened.server = await startServer(serverOptions);
    opened.browser = await launchBrowser({ baseURL: opened.server.baseURL, ...contextOptions });
    if (ready) await ready();
  });
  after(async () => {
    await opened.browser?.close();
    await opened.server?.stop();
  });
  return opened;
}
