// Every page under each of the four themes, with data loaded so that its
// tables and cards show: each visible text readable against what stands
// behind it, each pressed button visibly pressed, each form control named
// for the record it acts on, and the keyboard able to reach what a click
// opens. The data is the example data set of examples/.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { openServerAndBrowser, repoRoot } from './harness.mjs';
import { auditPage } from './page_audit.mjs';

const e2e = openServerAndBrowser({ viewport: { width: 1280, height: 800 } }, { ready: loadData });

const themes = ['dark', 'cream', 'matrix', 'tron'];

async function importFile(route, path) {
  const form = new FormData();
  form.append('file', new Blob([await readFile(path)], { type: 'application/json' }), 'catalog.json');
  const res = await fetch(e2e.server.url(route), { method: 'POST', body: form });
  const text = await res.text();
  assert.equal(res.status, 200, `${route}: ${text}`);
  return JSON.parse(text);
}

// The exercise the exercise pages show: most of the catalog in scope, two
// exceptions of it, one of them partial.
let exercise = '';

async function loadData() {
  await importFile('/requirements/import', `${repoRoot}/examples/nist_requirements.json`);
  await importFile('/security-nfrs/import', `${repoRoot}/examples/security_nfrs.json`);
  const res = await fetch(e2e.server.url('/security-nfrs/links/data'));
  assert.equal(res.status, 200);
  // NFRs with linked requirements, so that the requirement cards show.
  const linked = [...new Set((await res.json()).filter((row) => row.matched).map((row) => row.nfr_key))];
  assert.ok(linked.length >= 2, `the data set links too few NFRs: ${linked.length}`);
  const params = new URLSearchParams();
  for (const key of linked) params.append('scope', key);
  params.append('key', linked[0]);
  params.append('key', linked[1]);
  params.append('partial', linked[1]);
  exercise = params.toString();
}

async function firstKeys() {
  const nfrs = await (await fetch(e2e.server.url('/security-nfrs/data'))).json();
  const requirements = await (await fetch(e2e.server.url('/requirements/data?slim=1'))).json();
  return { nfr: nfrs[0].key, requirement: requirements[0].id };
}

// Every page that the bar and the help page link to, and the detail pages.
// A page with steps lists what to do to reach each state worth looking at.
async function walk() {
  const { nfr, requirement } = await firstKeys();
  return [
    // An address with an exercise opens on the exceptions step.
    ['/exceptions?' + exercise, [
      ['exceptions step', async () => {}],
      ['scope step', (page) => page.click('#scopeStepBtn')],
      ['an NFR viewed', (page) => page.locator('#nfrList .nfr-row .row-text').first().click()],
    ]],
    ['/exceptions/detail?' + exercise],
    ['/reports?' + exercise],
    ['/reports/dora?' + exercise],
    // After the exceptions page in the same tab: the second download shows.
    ['/reports/exceptions-workbook'],
    ['/requirements'],
    ['/requirements/manage'],
    [`/requirements/detail/${encodeURIComponent(requirement)}`],
    ['/security-nfrs'],
    ['/security-nfrs/manage'],
    [`/security-nfrs/detail/${encodeURIComponent(nfr)}`],
    ['/security-nfrs/links', [
      ['by NFR', async () => {}],
      ['unlinked requirements', (page) => page.click('#unlinkedBtn')],
    ]],
    ['/jira/json'],
    ['/jira/reports'],
    ['/JSON_view'],
    ['/help'],
    ['/utilities'],
    ['/appearance'],
    ['/changelog'],
    ['/docs'],
    ['/knowledge/runtime'],
    ['/knowledge/faq'],
    ['/knowledge/jira'],
  ];
}

for (const theme of themes) {
  test(`every page under the ${theme} theme is readable, shows its pressed buttons and names its controls`, async () => {
    const page = await e2e.browser.context.newPage();
    await page.addInitScript((name) => window.localStorage.setItem('vesk-theme', name), theme);
    const found = {};
    try {
      for (const [path, states = [['', async () => {}]]] of await walk()) {
        const res = await page.goto(path);
        assert.equal(res.status(), 200, path);
        // The knowledge documents are plain text, drawn by the browser itself.
        if (!res.headers()['content-type'].startsWith('text/html')) continue;
        await page.waitForLoadState('networkidle');
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme ?? 'dark'), theme, path);
        for (const [state, reach] of states) {
          await reach(page);
          await page.waitForLoadState('networkidle');
          const faults = await auditPage(page);
          if (faults.length) found[`${path.split('?')[0]}${state ? ` (${state})` : ''}`] = faults;
        }
      }
    } finally {
      await page.close();
    }
    assert.deepEqual(found, {});
  });
}

test('the walk sees data: cards, tables and the stored exercise show', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    await page.goto('/exceptions?' + exercise);
    await page.locator('#selectedList .exception-card .requirement-card').first().waitFor();
    await page.click('#scopeStepBtn');
    await page.locator('#nfrList .nfr-row .row-text').first().click();
    assert.ok(await page.locator('#selectedList .requirement-card').count() > 0, 'linked requirement cards on /exceptions');
    await page.goto('/reports/exceptions-workbook');
    await page.locator('#sessionDownload').waitFor({ state: 'visible' });
    await page.goto('/requirements');
    await page.locator('#detail .figure-value').first().waitFor();
    assert.equal(await page.locator('#detail .figure').count(), 3);
    await page.goto('/reports?' + exercise);
    assert.ok(await page.locator('main table tbody tr').count() > 5);
  } finally {
    await page.close();
  }
});

test("the text contrast control lifts the pages' own texts on a dark theme and darkens them on cream", async () => {
  const cases = [
    ['/exceptions?' + exercise, 'header.exceptions-head .lede'],
    ['/exceptions?' + exercise, '#selectedList .requirement-card .requirement-text'],
    ['/reports/exceptions-workbook', 'header.workbook-head .lede'],
    ['/requirements', 'main .lede'],
    ['/security-nfrs', 'main .lede'],
    ['/utilities', 'main .lede'],
  ];
  const page = await e2e.browser.context.newPage();
  try {
    for (const theme of ['dark', 'cream']) {
      for (const [path, selector] of cases) {
        const colours = [];
        for (const lift of ['100', '175']) {
          await page.goto(path);
          await page.evaluate(([t, l]) => {
            window.localStorage.setItem('vesk-theme', t);
            window.localStorage.setItem('vesk-text-lift', l);
          }, [theme, lift]);
          await page.reload();
          const text = page.locator(selector).first();
          await text.waitFor();
          colours.push(await text.evaluate((el) => getComputedStyle(el).color));
        }
        assert.notEqual(colours[1], colours[0], `${theme} ${path} ${selector}: the lift leaves ${colours[0]}`);
      }
    }
  } finally {
    await page.evaluate(() => window.localStorage.clear()).catch(() => {});
    await page.close();
  }
});

test('the keyboard meets the top bar first, and opens an NFR of the scope list', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    await page.goto('/exceptions?' + exercise);
    await page.locator('#nfrList .nfr-row').first().waitFor();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest('.global-topbar'))), true,
      'the first Tab lands in the top bar');
    // Through the bar's links, then the text contrast button at its right end, then the side navigation.
    const order = [];
    for (let i = 0; i < 12; i++) {
      order.push(await page.evaluate(() => {
        const el = document.activeElement;
        return el.closest('.global-topbar') ? 'bar' : el.id === 'global-text-lift' ? 'Aa' : el.closest('.global-sidenav') ? 'side' : 'content';
      }));
      await page.keyboard.press('Tab');
    }
    const firstOf = (what) => order.indexOf(what);
    assert.ok(firstOf('bar') === 0 && firstOf('bar') < firstOf('Aa') && firstOf('Aa') < firstOf('side'), order.join(' '));
    assert.equal(order.lastIndexOf('bar') < firstOf('Aa'), true, order.join(' '));
    await page.click('#scopeStepBtn');

    // Tab on through the page until an NFR row's text has the focus.
    let reached = null;
    for (let i = 0; i < 80 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate(() => {
        const el = document.activeElement;
        return el.matches('#nfrList .nfr-row .row-text') ? el.textContent : null;
      });
    }
    assert.ok(reached, 'an NFR row of the list takes the focus');
    assert.equal(await page.locator('#selectedList .card.detail').count(), 0);
    await page.keyboard.press('Enter');
    const viewed = page.locator('#nfrList .nfr-row.viewing .row-text');
    assert.equal(await viewed.textContent(), reached);
    const summary = await page.locator('#nfrList .nfr-row.viewing .row-text strong').textContent();
    assert.equal(await page.locator('#selectedList .card.detail h3').textContent(), summary);

    // Space opens the next one; neither key touches the scope.
    const ticks = () => page.locator('#nfrList input.tick').evaluateAll((boxes) => boxes.map((b) => b.checked));
    const before = await ticks();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    const previous = await page.evaluate(() => document.activeElement.matches('.row-text') ? document.activeElement.textContent : null);
    if (previous !== null) {
      await page.keyboard.press('Space');
      assert.equal(await viewed.textContent(), previous);
    }
    assert.deepEqual(await ticks(), before);
  } finally {
    await page.close();
  }
});

test('the scope and exception controls are named after their NFR', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    await page.goto('/exceptions?' + exercise);
    await page.click('#scopeStepBtn');
    const row = page.locator('#nfrList .nfr-row').first();
    await row.waitFor();
    const nfrs = await (await fetch(e2e.server.url('/security-nfrs/data'))).json();
    const summary = await row.locator('.row-text strong').textContent();
    const item = nfrs.find((n) => n.summary === summary);
    const name = `${item.id} ${item.summary}`.trim();
    await page.getByRole('checkbox', { name: `Select ${name}`, exact: true }).waitFor();

    await page.click('#exceptionsStepBtn');
    const keys = new URLSearchParams(exercise).getAll('key');
    for (const key of keys) {
      const nfr = nfrs.find((n) => n.key === key);
      const named = `${nfr.id} ${nfr.summary}`.trim();
      // The list row and the card act on the same NFR and carry the same name.
      assert.equal(await page.getByRole('combobox', { name: `Exception kind of ${named}`, exact: true }).count(), 2, named);
      assert.equal(await page.getByRole('button', { name: `Remove ${named}`, exact: true }).count(), 1, named);
    }
    const partial = nfrs.find((n) => n.key === new URLSearchParams(exercise).get('partial'));
    await page.getByRole('textbox', { name: `Description of the partial exception of ${partial.id} ${partial.summary}`.trim(), exact: true }).waitFor();
  } finally {
    await page.close();
  }
});

// The audit itself, on a page made to hold each fault once beside its
// sound twin: what it misses here it would miss on every page.
test('the page audit finds each kind of fault and passes the sound twins', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    await page.setContent(`<!doctype html><body style="background:#ffffff;color:#000000;font:13px sans-serif">
      <p id="faint" style="color:#aaaaaa">faint text</p>
      <p style="color:#595959">dark enough text</p>
      <h1 style="font-size:28px;color:#8a8a8a">large heading at 3.4 to 1</h1>
      <div style="background:rgba(0,0,0,0.5)"><span style="color:#222222">dark on half-black</span></div>
      <div id="steps"><button aria-pressed="true">One</button><button aria-pressed="false">Two</button></div>
      <div><button aria-pressed="true" style="border-color:#0000ff">Shown</button><button aria-pressed="false">Other</button></div>
      <div id="list"><div class="row"><input type="checkbox" aria-label="Select"></div><div class="row"><input type="checkbox" aria-label="Select"></div></div>
      <div><div class="row"><input type="checkbox" aria-label="Select A"></div><div class="row"><input type="checkbox" aria-label="Select B"></div></div>
      <input type="file" id="bare"><input type="file" aria-label="Catalog file">
      <div id="clicky" style="cursor:pointer">opens something</div>
      <div tabindex="0" style="cursor:pointer">opens by keyboard too</div>
    </body>`);
    const faults = await auditPage(page);
    const kinds = [
      [/^contrast .* "faint text"/, 1],
      [/"dark enough text"/, 0],
      [/"large heading/, 0],
      [/^contrast .* "dark on half-black"/, 1],
      [/^pressed state invisible: "One" looks like "Two"/, 1],
      [/"Shown"/, 0],
      [/^form controls of different records share the name "Select":/, 1],
      [/"Select [AB]"/, 0],
      [/^file field without a label: input#bare/, 1],
      [/^clickable but not focusable: div#clicky/, 1],
    ];
    for (const [pattern, count] of kinds) {
      assert.equal(faults.filter((f) => pattern.test(f)).length, count, `${pattern} in:\n${faults.join('\n')}`);
    }
    assert.equal(faults.length, kinds.reduce((sum, [, count]) => sum + count, 0), faults.join('\n'));
  } finally {
    await page.close();
  }
});
