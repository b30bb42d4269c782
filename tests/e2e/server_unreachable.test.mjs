// Every page's status line when its requests get no answer at all: the
// page's own prefix, then that the server could not be reached, never the
// browser's own words. The browser refuses the page's requests itself
// (page.route abort), so the server and its data stay as they were.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadFixture } from './catalog_fixture.mjs';
import { openServerAndBrowser } from './harness.mjs';

const e2e = openServerAndBrowser({ viewport: { width: 1280, height: 800 } }, { ready: loadData });

async function loadData() {
  await loadFixture(e2e.server);
  const res = await fetch(e2e.server.url('/stored-json'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'kept report', source: 'jira-report', content: { items: [] } }),
  });
  assert.equal(res.status, 200, await res.text());
}

const gone = 'the server could not be reached';
const jsonFile = (name, text = '{}') => ({ name, mimeType: 'application/json', buffer: Buffer.from(text) });

// Refuses the page's script requests: all of them, or those whose path is `only`.
function refuse(page, only) {
  return page.route('**/*', (route) => {
    const request = route.request();
    const path = new URL(request.url()).pathname;
    if (request.resourceType() === 'fetch' && (only === undefined || path === only)) return route.abort();
    return route.fallback();
  });
}

const shows = (at, text) => (page) => page.locator(at, { hasText: text }).first().waitFor();
const weight4 = (page) => page.locator('#rows .row-line', { hasText: 'Key 12' }).locator('.weights button', { hasText: '4' }).click();

// Each page: where its loading's failure shows and what it says, then, once
// it has loaded with the server answering (`ready`), each action with where
// its failure shows and what it says.
const pages = [
  { path: '/requirements', loading: ['#status', `Failed to load requirements: ${gone}`] },
  { path: '/requirements/detail/AC-2', loading: ['#linkedNFRs', `Failed to load linked Security NFRs: ${gone}`] },
  {
    path: '/requirements/manage',
    loading: ['#formMessage', `Failed to load requirements: ${gone}`],
    ready: shows('#listStatus', /^Showing/),
    acts: [
      [(page) => page.click('#saveBtn'), '#formMessage', `Save failed: ${gone}`],
      [(page) => page.click('#deleteBtn'), '#formMessage', `Delete failed: ${gone}`],
      [(page) => page.click('#exportBtn'), '#formMessage', `Export failed: ${gone}`],
      [(page) => page.setInputFiles('#importInput', jsonFile('nist_requirements.json')), '#formMessage',
        `Import failed; nothing was changed: ${gone}`],
    ],
  },
  { path: '/security-nfrs', loading: ['#rows', `Failed to load security NFRs: ${gone}`] },
  {
    path: '/security-nfrs/manage?key=12',
    loading: ['#formMessage', `Failed to load security NFRs: ${gone}`],
    ready: shows('#listStatus', /^Showing/),
    acts: [
      [(page) => page.click('#saveBtn'), '#formMessage', `Save failed: ${gone}`],
      [weight4, '#formMessage', `Weight of key 12 was not changed: ${gone}`],
      [(page) => page.click('#deleteBtn'), '#formMessage', `Delete failed: ${gone}`],
      [(page) => page.click('#exportBtn'), '#formMessage', `Export failed: ${gone}`],
      [(page) => page.setInputFiles('#importInput', jsonFile('security_nfrs.json')), '#formMessage',
        `Import failed; nothing was changed: ${gone}`],
    ],
  },
  {
    path: '/security-nfrs/links',
    loading: ['#empty', `Error: ${gone}`],
    ready: shows('#status', 'Loaded linked dataset.'),
    acts: [
      [(page) => page.click('#reloadBtn'), '#empty', `Error: ${gone}`],
      [(page) => page.click('#unlinkedBtn'), '#unlinkedEmpty', `Error: ${gone}`],
    ],
  },
  { path: '/exceptions', loading: ['#status', `Failed to load Exceptions datasets: ${gone}`] },
  { path: '/exceptions/detail?key=12', loading: ['#summary .lines', `Failed to load exception details: ${gone}`] },
  {
    path: '/utilities',
    loading: ['#updateStatus', `Update check failed: ${gone}`],
    ready: shows('#updateStatus', /^This is version/),
    acts: [
      [(page) => page.click('#integrityBtn'), '#integrityStatus', `Integrity check failed: ${gone}`],
      [async (page) => {
        await page.setInputFiles('#fileInput', jsonFile('veskapp-data-export.json'));
        await page.click('#importBtn');
      }, '#status', `Import failed: ${gone} (the database was left unchanged).`],
    ],
  },
  {
    path: '/JSON_view',
    loading: ['#status', `Failed to initialize JSON_view: ${gone}`],
    ready: shows('#status', /^Loaded /),
    acts: [
      [(page) => page.click('#loadBtn'), '#status', `Failed to load Security NFR JSON: ${gone}`],
      [(page) => page.selectOption('#sourceSelect', 'family-json'), '#status', `Failed to load selectors: ${gone}`],
    ],
  },
  {
    path: '/jira/json',
    ready: async () => {},
    acts: [
      [(page) => page.click('#testAuthBtn'), '#status', `Authentication failed: ${gone}`],
      [(page) => page.click('#loadBtn'), '#status', `Load failed: ${gone}`],
      [(page) => page.click('#exportBtn'), '#status', `Export failed: ${gone}`],
      [(page) => page.setInputFiles('#localFile', jsonFile('local.json')), '#status',
        `Loaded local JSON file: local.json. SQLite save failed: ${gone}`],
    ],
  },
  {
    path: '/jira/reports',
    ready: (page) => page.locator('#loadStoredJSONBtn:enabled').waitFor(),
    acts: [
      [(page) => page.click('#runBtn'), '#status', `Report failed: ${gone}`],
      [(page) => page.click('#loadStoredJSONBtn'), '#status', `Failed to load stored JSON: ${gone}`],
    ],
  },
];

// Waits for the failure at `at` (until then the line says what the page is
// doing) and returns what it says, when that is not `text`.
async function failureAt(page, at, text) {
  await page.waitForFunction((s) => /Failed to fetch|could not be reached/.test(document.querySelector(s)?.textContent ?? ''), at);
  const got = (await page.locator(at).textContent()).trim();
  return got === text ? null : got;
}

test('a request that gets no answer keeps each status line\'s prefix and says the server could not be reached', async () => {
  const page = await e2e.browser.context.newPage();
  page.on('dialog', (dialog) => dialog.accept());
  const wrong = [];
  try {
    for (const { path, loading, ready, acts = [] } of pages) {
      if (loading) {
        await refuse(page);
        await page.goto(path);
        const got = await failureAt(page, ...loading);
        if (got !== null) wrong.push(`${path} loading: "${got}"`);
        await page.unrouteAll();
      }
      if (acts.length === 0) continue;
      await page.goto(path);
      await ready(page);
      await refuse(page);
      for (const [act, at, text] of acts) {
        // The line may already hold the previous action's failure.
        await page.locator(at).evaluate((node) => { node.textContent = ''; });
        await act(page);
        const got = await failureAt(page, at, text);
        if (got !== null) wrong.push(`${path} ${act.toString().slice(0, 50)}: "${got}"`);
      }
      await page.unrouteAll();
    }
  } finally {
    await page.close();
  }
  assert.deepEqual(wrong, []);
});

// The Jira report page loads its presets and its stored list at once, and
// each failure has its own prefix; one is held back until the other shows.
test('the Jira report page names which of its two first requests got no answer', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    for (const [refused, held, text] of [
      ['/jira/reports/presets', '/stored-json', `Failed to load presets: ${gone}`],
      ['/stored-json', '/jira/reports/presets', `Failed to load stored JSON list: ${gone}`],
    ]) {
      await page.unrouteAll();
      let release;
      const released = new Promise((done) => { release = done; });
      await page.route((url) => url.pathname === held, async (route) => {
        await released;
        await route.fallback();
      });
      await refuse(page, refused);
      await page.goto('/jira/reports');
      await page.locator('#status', { hasText: text }).waitFor();
      release();
    }
  } finally {
    await page.close();
  }
});
