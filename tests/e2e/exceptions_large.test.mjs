// The exceptions page and the exception detail page over a catalog of
// 2,000 Security NFRs, answered by the browser's routes: the list draws
// only the rows near its view, the panels fill in only the cards near
// theirs (and the printed detail page every card), the list is one stop of
// the Tab key with the arrow keys inside it, and the address and the tab's
// exercise are written once for a burst of changes and before the page is
// left.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openServerAndBrowser } from './harness.mjs';

const COUNT = 2000;
const e2e = openServerAndBrowser({ viewport: { width: 1280, height: 800 } });

const requirements = Array.from({ length: 20 }, (_, i) => ({
  id: `AC-${i + 1}`, name: `Requirement ${i + 1}`, requirements: `Text of requirement ${i + 1}.`,
  confidentiality: i % 2 ? 'x' : '', integrity: 'x', availability: '', threats: ['Spoofing'],
}));
const items = Array.from({ length: COUNT }, (_, i) => ({
  key: `NFR-${i + 1}`, id: String(i + 1), summary: `Security NFR number ${i + 1}`, issue_type: 'Story',
  description: `Description ${i + 1}`, nist_mapping: `AC-${(i % 20) + 1}`, additional_details: '', implementation: '',
  domain: ['Identity', 'Logging', 'Network'][i % 3], weight: (i % 5) + 1,
}));
const links = items.map((item, i) => ({ nfr_key: item.key, requirement_id: `AC-${(i % 20) + 1}`, matched: true }));

async function routeCatalogs(page) {
  const answers = { '/security-nfrs/data': items, '/security-nfrs/links/data': links, '/requirements/data': requirements };
  await page.route(/\/(security-nfrs\/data|security-nfrs\/links\/data|requirements\/data)(\?.*)?$/, (route) => {
    const path = new URL(route.request().url()).pathname;
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers[path]) });
  });
}

async function openLarge(address) {
  const page = await e2e.browser.context.newPage();
  await routeCatalogs(page);
  await page.goto(address);
  await page.waitForFunction(() => state.dataLoaded);
  return page;
}

function keys(from, to) {
  const params = new URLSearchParams();
  for (let i = from; i <= to; i += 1) params.append('key', `NFR-${i}`);
  return params.toString();
}

// What the list and the panel hold in the page now.
function drawnOf(page) {
  return page.evaluate(() => ({
    rows: document.querySelectorAll('#nfrList .nfr-row').length,
    cards: document.querySelectorAll('#selectedList .exception-card').length,
    filled: document.querySelectorAll('#selectedList .exception-card:not(.pending)').length,
    requirementCards: document.querySelectorAll('#selectedList .requirement-card').length,
    listHeight: document.getElementById('nfrList').scrollHeight,
    rowHeight: document.querySelector('#nfrList .nfr-row').getBoundingClientRect().height,
  }));
}

test('the list draws the rows near its view and the panel fills in the cards near its own', async () => {
  const page = await openLarge('/exceptions');
  let got = await drawnOf(page);
  assert.ok(got.rows < 200, `the scope step draws ${got.rows} of ${COUNT} rows`);
  assert.ok(Math.abs(got.listHeight - COUNT * got.rowHeight) < got.rowHeight * 2, 'the list is as tall as every row');

  // The end of the list, scrolled to, is drawn, with its tick as the scope has it.
  await page.evaluate(() => { const list = document.getElementById('nfrList'); list.scrollTop = list.scrollHeight; });
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#nfrList .nfr-row strong'))
    .some((node) => node.textContent === `Security NFR number ${n}`), COUNT);
  assert.equal(await page.locator('#nfrList .nfr-row', { hasText: `Security NFR number ${COUNT}` }).locator('input.tick').isChecked(), true);

  // Select All on the exceptions step: every NFR in the set, a card for
  // each, but only those near the panel's view filled in.
  await page.click('#exceptionsStepBtn');
  await page.click('#selectFilteredBtn');
  assert.equal(await page.locator('#selectedCount').textContent(), `${COUNT} selected`);
  got = await drawnOf(page);
  assert.equal(got.cards, COUNT);
  assert.ok(got.filled > 0 && got.filled < 100, `${got.filled} cards filled in`);
  assert.ok(got.rows < 200, `the exceptions step draws ${got.rows} rows`);
  // Every row drawn is ticked, and each ticked row has its choice.
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#nfrList .nfr-row'),
    (row) => row.querySelector('input.tick').checked && row.querySelector('select.kind') !== null).filter((ok) => !ok).length), 0);

  // The last card, scrolled to, is filled in with its linked requirement.
  await page.evaluate(() => { const panel = document.getElementById('selectedList'); panel.scrollTop = panel.scrollHeight; });
  const last = page.locator('#selectedList .exception-card').last();
  await last.locator('h3 a', { hasText: `Security NFR number ${COUNT}` }).waitFor();
  assert.equal(await last.locator('.requirement-card a').textContent(), `AC-20 - Requirement 20`);
  // Its Remove takes it out like any other.
  await last.locator('button.remove').click();
  assert.equal(await page.locator('#selectedCount').textContent(), `${COUNT - 1} selected`);
  await page.evaluate(() => exerciseWritten());
  const search = await page.evaluate(() => window.location.search);
  const left = new URLSearchParams(search).getAll('key');
  assert.deepEqual([left.length, left.at(-1), left.includes(`NFR-${COUNT}`)], [COUNT - 1, `NFR-${COUNT - 1}`, false]);
  await page.close();
});

test('the list is one Tab stop, with the arrow keys inside it', async () => {
  const page = await openLarge(`/exceptions?${keys(1, 3)}`);
  const focused = () => page.evaluate(() => {
    const node = document.activeElement;
    const row = node.closest('.nfr-row');
    return {
      id: node.id || null,
      part: node.matches('input.tick') ? 'tick' : node.matches('select.kind') ? 'kind' : node.matches('.row-text') ? 'text' : node.tagName,
      summary: row ? row.querySelector('strong').textContent : null,
    };
  });
  // The list back at its top, drawn there at once (not at the next frame),
  // and its first row's tick focused.
  const focusFirstRow = async () => {
    await page.evaluate(() => {
      document.getElementById('nfrList').scrollTop = 0;
      listWindow.update();
    });
    await page.locator('#nfrList .nfr-row').first().locator('input.tick').focus();
  };
  // From the search field to Open Details: the tool row, one stop in the
  // list, and the panel's first button.
  await page.focus('#searchInput');
  const stops = [];
  for (let i = 0; i < 30; i += 1) {
    await page.keyboard.press('Tab');
    const at = await focused();
    stops.push(at.id || `${at.part} of ${at.summary}`);
    if (at.id === 'openDetailsBtn') break;
  }
  assert.deepEqual(stops, ['domainFilter', 'selectFilteredBtn', 'clearFilteredBtn', 'tick of Security NFR number 1', 'openDetailsBtn']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#nfrList [tabindex="0"]').length), 1);

  const cases = [
    { keys: ['ArrowDown'], want: { part: 'tick', summary: 'Security NFR number 2' } },
    { keys: ['ArrowDown', 'ArrowUp'], want: { part: 'tick', summary: 'Security NFR number 1' } },
    { keys: ['ArrowRight'], want: { part: 'kind', summary: 'Security NFR number 1' } },
    { keys: ['ArrowRight', 'ArrowLeft'], want: { part: 'tick', summary: 'Security NFR number 1' } },
    { keys: ['End'], want: { part: 'tick', summary: `Security NFR number ${COUNT}` } },
    { keys: ['End', 'Home'], want: { part: 'tick', summary: 'Security NFR number 1' } },
    { keys: ['PageDown', 'PageDown'], want: { part: 'tick', summary: 'Security NFR number 21' } },
    // A row without a choice keeps Right on its tick.
    { keys: ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowRight'], want: { part: 'tick', summary: 'Security NFR number 4' } },
  ];
  for (const { keys: pressed, want } of cases) {
    await focusFirstRow();
    for (const key of pressed) await page.keyboard.press(key);
    const got = await focused();
    assert.deepEqual({ part: got.part, summary: got.summary }, want, pressed.join(' '));
  }

  // Space on the row the arrows reached ticks it; Tab leaves the list from
  // there, and Shift+Tab comes back to it.
  await focusFirstRow();
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'Space']) await page.keyboard.press(key);
  assert.equal(await page.locator('#selectedCount').textContent(), '4 selected');
  await page.keyboard.press('Tab');
  assert.equal((await focused()).id, 'openDetailsBtn');
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focused(), { id: null, part: 'tick', summary: 'Security NFR number 4' });

  // On the scope step the row's text shows the NFR: Right to it, Enter.
  await page.click('#scopeStepBtn');
  await focusFirstRow();
  for (const key of ['ArrowDown', 'ArrowRight', 'Enter']) await page.keyboard.press(key);
  assert.equal(await page.locator('#selectedList h3').textContent(), 'Security NFR number 2');
  assert.equal((await focused()).part, 'text');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await focused(), { id: null, part: 'text', summary: 'Security NFR number 3' });
  await page.close();
});

test('the detail page fills in the cards near its view, and every card when printed', async () => {
  const page = await e2e.browser.context.newPage();
  await routeCatalogs(page);
  await page.goto(`/exceptions/detail?${keys(1, 300)}`);
  await page.waitForFunction(() => document.getElementById('summary').textContent.includes('Loaded 300 '));
  const count = () => page.evaluate(() => ({
    cards: document.querySelectorAll('#detailList > article').length,
    filled: document.querySelectorAll('#detailList > article:not(.pending)').length,
    requirements: document.querySelectorAll('#detailList .requirement-card').length,
  }));
  const shown = await count();
  assert.equal(shown.cards, 300);
  assert.ok(shown.filled < 100, `${shown.filled} of 300 cards filled in`);
  await page.emulateMedia({ media: 'print' });
  await page.waitForFunction(() => document.querySelectorAll('#detailList > article.pending').length === 0);
  assert.deepEqual(await count(), { cards: 300, filled: 300, requirements: 300 });
  assert.equal(await page.locator('#detailList > article').last().locator('h3 a').textContent(), 'Security NFR number 300');
  await page.close();
});
