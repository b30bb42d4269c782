// The pages under the themes, beyond the walk of each theme (theme_walk.mjs
// and the themes_*.test.mjs files): the walk's data shows, the text
// contrast control, the keyboard's way through the exceptions page, the
// names of its controls, and the audit's own checks on pages made to hold
// each fault. The data is the example data set of examples/.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { auditPage, focusFaults, indicatorArea, overflowFaults, skipLinkFaults } from './page_audit.mjs';
import { narrow, openExampleData, wide } from './theme_walk.mjs';

const e2e = openExampleData();

test('the walk sees data: cards, tables and the stored exercise show', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    await page.goto('/exceptions?' + e2e.exercise);
    await page.locator('#selectedList .exception-card .requirement-card').first().waitFor();
    await page.click('#scopeStepBtn');
    await page.locator('#nfrList .nfr-row .row-text').first().click();
    assert.ok(await page.locator('#selectedList .requirement-card').count() > 0, 'linked requirement cards on /exceptions');
    await page.goto('/reports/exceptions-workbook');
    await page.locator('#sessionDownload').waitFor({ state: 'visible' });
    await page.goto('/requirements');
    await page.locator('#detail .figure-value').first().waitFor();
    assert.equal(await page.locator('#detail .figure').count(), 3);
    await page.goto('/reports?' + e2e.exercise);
    assert.ok(await page.locator('main table tbody tr').count() > 5);
  } finally {
    await page.close();
  }
});

test("the text contrast control lifts the pages' own texts on a dark theme and darkens them on cream", async () => {
  const cases = [
    ['/exceptions?' + e2e.exercise, 'header.exceptions-head .lede'],
    ['/exceptions?' + e2e.exercise, '#selectedList .requirement-card .requirement-text'],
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

test('the keyboard meets the skip link first, then the top bar, and opens an NFR of the scope list', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    await page.goto('/exceptions?' + e2e.exercise);
    await page.locator('#nfrList .nfr-row').first().waitFor();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to content', 'the first Tab lands on the skip link');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest('.global-topbar'))), true,
      'the second Tab lands in the top bar');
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

    // Tab on through the page until the list has the focus (one stop for
    // the whole list, on a row's tick), then Right to the row's text.
    let inList = false;
    for (let i = 0; i < 80 && !inList; i++) {
      await page.keyboard.press('Tab');
      inList = await page.evaluate(() => document.activeElement.matches('#nfrList .nfr-row input.tick'));
    }
    assert.ok(inList, 'an NFR row of the list takes the focus');
    await page.keyboard.press('ArrowRight');
    const reached = await page.evaluate(() => {
      const el = document.activeElement;
      return el.matches('#nfrList .nfr-row .row-text') ? el.textContent : null;
    });
    assert.ok(reached, 'Right reaches the row\'s text');
    assert.equal(await page.locator('#selectedList .card.detail').count(), 0);
    await page.keyboard.press('Enter');
    const viewed = page.locator('#nfrList .nfr-row.viewing .row-text');
    assert.equal(await viewed.textContent(), reached);
    const summary = await page.locator('#nfrList .nfr-row.viewing .row-text strong').textContent();
    assert.equal(await page.locator('#selectedList .card.detail h3').textContent(), summary);

    // Down goes to the next row's text and Space opens it; neither key
    // touches the scope.
    const ticks = () => page.locator('#nfrList input.tick').evaluateAll((boxes) => boxes.map((b) => b.checked));
    const before = await ticks();
    await page.keyboard.press('ArrowDown');
    const next = await page.evaluate(() => document.activeElement.matches('.row-text') ? document.activeElement.textContent : null);
    assert.ok(next !== null && next !== reached, 'Down reaches the next row\'s text');
    await page.keyboard.press('Space');
    assert.equal(await viewed.textContent(), next);
    assert.deepEqual(await ticks(), before);
  } finally {
    await page.close();
  }
});

test('the scope and exception controls are named after their NFR', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    await page.goto('/exceptions?' + e2e.exercise);
    await page.click('#scopeStepBtn');
    const row = page.locator('#nfrList .nfr-row').first();
    await row.waitFor();
    const nfrs = await (await fetch(e2e.server.url('/security-nfrs/data'))).json();
    const summary = await row.locator('.row-text strong').textContent();
    const item = nfrs.find((n) => n.summary === summary);
    const name = `${item.id} ${item.summary}`.trim();
    await page.getByRole('checkbox', { name: `Select ${name}`, exact: true }).waitFor();

    await page.click('#exceptionsStepBtn');
    const keys = new URLSearchParams(e2e.exercise).getAll('key');
    for (const key of keys) {
      const nfr = nfrs.find((n) => n.key === key);
      const named = `${nfr.id} ${nfr.summary}`.trim();
      // The list row and the card act on the same NFR and carry the same name.
      assert.equal(await page.getByRole('combobox', { name: `Exception kind of ${named}`, exact: true }).count(), 2, named);
      assert.equal(await page.getByRole('button', { name: `Remove ${named}`, exact: true }).count(), 1, named);
    }
    const partial = nfrs.find((n) => n.key === new URLSearchParams(e2e.exercise).get('partial'));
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

// The focus, keyboard and reflow checks, on pages made to hold each fault
// once beside its sound twin.
test('the focus, keyboard and reflow checks find each kind of fault and pass the sound twins', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    await page.setContent(`<!doctype html><body style="background:#ffffff;color:#000000;font:13px sans-serif">
      <style>
        .bare:focus-visible { outline: none; }
        .thin:focus-visible { outline: 1px solid #000000; outline-offset: 2px; }
        .faint:focus-visible { outline: 2px solid #dddddd; outline-offset: 2px; }
        .ring:focus-visible, .ringlike:focus-visible, .marked:focus-visible { outline: 2px solid #000000; outline-offset: 2px; }
        .ringlike[aria-pressed="true"] { outline: 2px solid #000000; outline-offset: 2px; }
        .marked[aria-pressed="true"] { background: #000000; color: #ffffff; }
        p { margin: 12px; }
      </style>
      <p><input type="checkbox" class="bare" aria-label="bare"></p>
      <p><button class="thin">thin</button></p>
      <p><button class="faint">faint</button></p>
      <p><button class="ring">ring</button></p>
      <p><button class="ringlike" aria-pressed="false">ringlike</button></p>
      <p><button class="marked" aria-pressed="false">marked</button></p>
    </body>`);
    const faults = await focusFaults(page);
    const kinds = [
      [/^focus: input\[checkbox\]\.bare on rgb\(255, 255, 255\) shows 0 px/, 1],
      [/^focus: button\[submit\]\.thin on .* shows/, 1],
      [/^focus: button\[submit\]\.faint on .* shows/, 1],
      [/\.ring\b(?!like)/, 0],
      [/^focus: button\[submit\]\.ringlike\[aria-pressed=false\] on .* focused looks like pressed/, 1],
      [/\.marked/, 0],
    ];
    for (const [pattern, count] of kinds) {
      assert.equal(faults.filter((f) => pattern.test(f)).length, count, `${pattern} in:\n${faults.join('\n')}`);
    }
    assert.equal(faults.length, 4, faults.join('\n'));

    // A 2 px ring, drawn by hand, counts; the same ring 1 px thin does not.
    const picture = (draw) => {
      const pixels = new Uint8Array(20 * 20 * 4).fill(255);
      for (let y = 0; y < 20; y++) for (let x = 0; x < 20; x++) if (draw(x, y)) pixels.fill(0, (y * 20 + x) * 4, (y * 20 + x) * 4 + 3);
      return { width: 20, height: 20, pixels };
    };
    const ring = (width) => (x, y) => Math.min(x, y, 19 - x, 19 - y) < width;
    assert.equal(indicatorArea(picture(() => false), picture(ring(2))), 20 * 20 - 16 * 16);
    assert.equal(indicatorArea(picture(() => false), picture(ring(1))), 0);

    await page.setViewportSize(narrow);
    await page.setContent(`<!doctype html><body style="margin:0;font:13px sans-serif">
      <div id="wide" style="width:400px">a block wider than the window</div>
      <div style="overflow:hidden;width:100px"><span id="cut" style="white-space:nowrap">a text much longer than its box</span></div>
      <div style="overflow:hidden;width:100px;white-space:nowrap;text-overflow:ellipsis"><span id="ellipsis">a text that ends in an ellipsis</span></div>
      <div class="table-wrap" style="overflow-x:auto;width:100px"><table><tr><td id="cell" style="white-space:nowrap">a wide cell in its wrapper</td></tr></table></div>
      <div id="sideways" style="overflow-x:auto;width:100px"><span style="white-space:nowrap">a pane that scrolls sideways</span></div>
      <p><button id="one">one</button><button id="two" style="position:relative;left:-20px">two</button><button id="three">three</button></p>
    </body>`);
    const reflow = await overflowFaults(page);
    const cases = [
      [/^reflow: the page is \d+ px wider than the window$/, 1],
      [/div#wide "a block wider than the window" stands past the window/, 1],
      [/span#cut .* is cut by div/, 1],
      [/#ellipsis/, 0],
      [/#cell/, 0],
      [/^reflow: div#sideways scrolls sideways/, 1],
      [/button#one "one" and button#two "two" overlap/, 1],
      [/#three/, 0],
    ];
    for (const [pattern, count] of cases) {
      assert.equal(reflow.filter((f) => pattern.test(f)).length, count, `${pattern} in:\n${reflow.join('\n')}`);
    }
    assert.equal(reflow.length, 5, reflow.join('\n'));

    // A page of the chrome's shape whose first Tab stop is not the skip link.
    await page.setViewportSize(wide);
    await page.setContent(`<!doctype html><body><a href="/x">Brand</a><main><div id="globalShell">
      <section class="global-content"><button>inside</button></section></div></main></body>`);
    assert.deepEqual(await skipLinkFaults(page), ['keyboard: the first Tab reaches a "Brand", not "Skip to content"']);
  } finally {
    await page.close();
  }
});
