// Long texts in choice lists and search fields, in a 1280 by 800 window: a
// list of stored documents stays inside its panel whatever the length of a
// document's name, and shows an option of the usual length whole where the
// panel has the room; the exceptions search shows its whole placeholder.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openServerAndBrowser } from './harness.mjs';

const e2e = openServerAndBrowser({ viewport: { width: 1280, height: 800 } }, { ready: storeDocuments });

// A name as the Jira pages make it, and a local file's name of 91 characters.
const usual = 'jira_report_2026-03-07T10-11-12-345Z.json';
const long = 'security_review_of_the_identity_and_access_controls_for_quarter_three_export_copy_fina.json';
const ids = {};

async function storeDocuments() {
  assert.equal(long.length, 91);
  for (const [name, source] of [[usual, 'jira-report'], [long, 'local-json-file']]) {
    const res = await fetch(e2e.server.url('/stored-json'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, source, content: { items: [] } }),
    });
    const body = await res.json();
    assert.equal(res.status, 200, JSON.stringify(body));
    ids[name] = String(body.id);
  }
}

// Runs in the page: where a control stands against its panel's content box,
// and whether its text (an option's, or the placeholder) fits inside it: the
// text's width in the control's font, its padding and, for a list, the arrow.
function fit({ control, panel }) {
  const el = document.querySelector(control);
  const style = getComputedStyle(el);
  const text = el.tagName === 'SELECT' ? el.selectedOptions[0].textContent : el.placeholder;
  const context = document.createElement('canvas').getContext('2d');
  context.font = style.font;
  const arrow = el.tagName === 'SELECT' ? 24 : 0;
  const needs = context.measureText(text).width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) + arrow;
  const box = el.getBoundingClientRect();
  const frame = document.querySelector(panel);
  const frameBox = frame.getBoundingClientRect();
  const frameStyle = getComputedStyle(frame);
  return {
    text,
    fits: el.clientWidth >= needs,
    inside: box.left >= frameBox.left + parseFloat(frameStyle.paddingLeft) - 1 &&
      box.right <= frameBox.right - parseFloat(frameStyle.paddingRight) + 1,
    sideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    room: frameBox.width - parseFloat(frameStyle.paddingLeft) - parseFloat(frameStyle.paddingRight) >= needs,
  };
}

test('a stored document\'s option stays inside its panel and shows whole where the panel has room', async () => {
  const page = await e2e.browser.context.newPage();
  try {
    const lists = [
      ['/jira/reports', async () => page.locator('#loadStoredJSONBtn:enabled').waitFor(), '#storedJSONSelect', '.jira-result > .panel-body'],
      ['/JSON_view', async () => {
        await page.selectOption('#sourceSelect', 'stored-json');
        await page.locator('#status', { hasText: /^Loaded stored JSON/ }).waitFor();
      }, '#filterSelect', '.json-view'],
    ];
    for (const [path, ready, control, panel] of lists) {
      await page.goto(path);
      await ready();
      for (const name of [usual, long]) {
        await page.selectOption(control, ids[name]);
        const got = await page.evaluate(fit, { control, panel });
        assert.ok(got.text.startsWith(`${name} - `), `${path}: ${got.text}`);
        assert.equal(got.inside, true, `${path}: the list stands past its panel with "${got.text}" chosen`);
        assert.equal(got.sideways, 0, `${path}: the page scrolls sideways with "${got.text}" chosen`);
        if (name === usual) {
          assert.equal(got.room, true, `${path}: the panel itself is too narrow for "${got.text}"`);
          assert.equal(got.fits, true, `${path}: "${got.text}" is cut in its list`);
        }
      }
    }

    await page.goto('/exceptions');
    const search = await page.evaluate(fit, { control: '#searchInput', panel: '.catalog-panel .toolbar' });
    assert.equal(search.text, 'Search NFR ID, summary, domain, or key');
    assert.equal(search.fits, true, 'the exceptions search cuts its placeholder');
    assert.equal(search.inside, true);
  } finally {
    await page.close();
  }
});
