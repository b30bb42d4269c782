// What a reader sees of a page, measured in the browser: text contrast
// against the colour behind it, pressed buttons that look unpressed, form
// controls a screen reader cannot tell apart, click targets a keyboard
// cannot reach; the WCAG 2.2 A and AA rules of axe-core; the focus
// indicator of each kind of control, in pixels; the keyboard's way past the
// chrome; and content that a narrow window cuts or pushes sideways.
//
//   const faults = await auditPage(page);          // [] when the page passes
//   faults.push(...await axeFaults(page), ...await focusFaults(page, seenKinds),
//     ...await skipLinkFaults(page), ...await overflowFaults(page));
//
// Each fault is one line of text that says where and what, so a failing
// walk reads as a list of places to fix.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { inflateSync } from 'node:zlib';

// Runs in the page. Kept as one function so that page.evaluate can send it.
function inPageAudit() {
  const faults = [];

  // Computed colours come as rgb()/rgba(), or as color(srgb ...) where the
  // theme mixes them; anything else is a form this audit does not know and
  // would misjudge.
  function parse(text) {
    let m = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\s*\)$/.exec(text);
    if (m) {
      const a = m[4] === undefined ? 1 : m[4].endsWith('%') ? parseFloat(m[4]) / 100 : parseFloat(m[4]);
      return [m[1] / 255, m[2] / 255, m[3] / 255, a];
    }
    m = /^color\(srgb\s+([-\d.e]+)\s+([-\d.e]+)\s+([-\d.e]+)(?:\s*\/\s*([\d.]+%?))?\s*\)$/.exec(text);
    if (m) {
      const a = m[4] === undefined ? 1 : m[4].endsWith('%') ? parseFloat(m[4]) / 100 : parseFloat(m[4]);
      return [+m[1], +m[2], +m[3], a];
    }
    throw new Error(`colour form not understood: ${text}`);
  }

  // `top` with alpha over the opaque `under`.
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);

  const luminance = (c) => {
    const lin = c.slice(0, 3).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const hex = (c) => '#' + c.slice(0, 3).map((v) => Math.round(Math.min(1, Math.max(0, v)) * 255)
    .toString(16).padStart(2, '0')).join('');

  // The colour behind `el`: its own and its ancestors' background colours,
  // laid over one another up to the first opaque one.
  function backgroundOf(el) {
    const layers = [];
    for (let node = el; node; node = node.parentElement) {
      const c = parse(getComputedStyle(node).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let colour = [1, 1, 1, 1];
    for (let i = layers.length - 1; i >= 0; i--) colour = over(layers[i], colour);
    return colour;
  }

  // Opacity multiplies down the tree; a half-transparent box shows its text
  // half-mixed with what lies behind it.
  function opacityOf(el) {
    let o = 1;
    for (let node = el; node; node = node.parentElement) o *= parseFloat(getComputedStyle(node).opacity);
    return o;
  }

  function where(el) {
    const parts = [];
    for (let node = el; node && node !== document.body && parts.length < 4; node = node.parentElement) {
      let part = node.tagName.toLowerCase();
      if (node.getAttribute('id')) part += `#${node.getAttribute('id')}`;
      else if (node.classList.length) part += '.' + Array.from(node.classList).slice(0, 2).join('.');
      parts.unshift(part);
      if (node.getAttribute('id')) break;
    }
    return parts.join(' > ');
  }

  const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });

  // The text elements: every element that holds its own non-blank text, and
  // the controls that draw a value.
  const seen = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || seen.has(el) || node.textContent.trim() === '') continue;
    if (el.closest('script, style, noscript, template, option, canvas, [aria-hidden="true"]')) continue;
    seen.add(el);
  }
  for (const el of document.querySelectorAll('input:not([type=hidden], [type=checkbox], [type=radio], [type=file]), select, textarea')) {
    if (el.value !== '') seen.add(el);
  }

  for (const el of seen) {
    if (!shown(el)) continue;
    const box = el.getBoundingClientRect();
    // A box of a pixel or less is text kept for screen readers only.
    if (box.width <= 1 || box.height <= 1) continue;
    // Disabled controls are meant to recede.
    if (el.closest(':disabled, [aria-disabled="true"]')) continue;
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (parseInt(style.fontWeight, 10) >= 700 && size >= 18.66);
    const need = large ? 3 : 4.5;
    const back = backgroundOf(el);
    const ink = parse(style.color);
    const seenInk = over([ink[0], ink[1], ink[2], ink[3] * opacityOf(el)], back);
    const got = ratio(seenInk, back);
    if (got < need) {
      const text = (el.value !== undefined && el.matches('input, select, textarea') ? el.value : el.textContent)
        .trim().replace(/\s+/g, ' ').slice(0, 40);
      faults.push(`contrast ${got.toFixed(2)}:1 < ${need}:1 at ${where(el)} "${text}" (${hex(seenInk)} on ${hex(back)})`);
    }
  }

  // A pressed button must look different from the unpressed ones beside it.
  const look = (el) => {
    const s = getComputedStyle(el);
    return [s.backgroundColor, s.color, s.borderTopColor, s.borderBottomColor, s.borderLeftColor,
      s.borderTopWidth, s.fontWeight, s.boxShadow, s.outlineStyle, s.outlineColor, s.textDecorationLine].join('|');
  };
  const groups = new Set(Array.from(document.querySelectorAll('[aria-pressed]'), (el) => el.parentElement));
  for (const group of groups) {
    const buttons = Array.from(group.children).filter((el) => el.hasAttribute('aria-pressed') && shown(el));
    const pressed = buttons.filter((el) => el.getAttribute('aria-pressed') === 'true');
    const unpressed = buttons.filter((el) => el.getAttribute('aria-pressed') !== 'true');
    for (const p of pressed) {
      for (const u of unpressed) {
        if (look(p) === look(u)) {
          faults.push(`pressed state invisible: "${p.textContent.trim()}" looks like "${u.textContent.trim()}" at ${where(group)}`);
        }
      }
    }
  }

  // Something the pointer can click to open must be reachable by the
  // keyboard: an element that sets the pointer cursor itself (not inherited
  // from a clickable ancestor) must be, or sit in, something focusable.
  const focusable = 'a[href], button, input, select, textarea, summary, label, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';
  for (const el of document.body.querySelectorAll('*')) {
    if (getComputedStyle(el).cursor !== 'pointer') continue;
    const parent = el.parentElement;
    if (parent && getComputedStyle(parent).cursor === 'pointer') continue;
    if (el.closest(focusable) || !shown(el)) continue;
    faults.push(`clickable but not focusable: ${where(el)}`);
  }
  // A file field without a label is still named, by the browser, after its
  // own button ("Choose File"), which says nothing of what it asks for.
  for (const el of document.querySelectorAll('input[type=file]')) {
    if (!shown(el)) continue;
    const labelled = el.labels.length > 0 || ['aria-label', 'aria-labelledby', 'title']
      .some((name) => (el.getAttribute(name) ?? '').trim() !== '');
    if (!labelled) faults.push(`file field without a label: ${where(el)}`);
  }
  return faults;
}

// Runs on a control in the page: which record it acts on, as the list that
// holds the record and the record's place in it. A record is the nearest
// ancestor that repeats among its siblings (rows, cards, table rows); a
// control outside any such is its own record.
function recordOf() {
  const describe = (el) => el.tagName.toLowerCase() + (el.getAttribute('id') ? `#${el.getAttribute('id')}` : '') +
    (el.classList.length ? '.' + Array.from(el.classList).join('.') : '');
  for (let node = this; node.parentElement && node !== document.body; node = node.parentElement) {
    const kin = Array.from(node.parentElement.children)
      .filter((el) => el.tagName === node.tagName && el.className === node.className);
    if (kin.length > 1) {
      let list = node.parentElement;
      if (!list.__auditId) list.__auditId = Math.random().toString(36).slice(2);
      return { list: list.__auditId, record: kin.indexOf(node), where: `${describe(this)} in ${describe(node)}` };
    }
  }
  return { list: null, record: null, where: describe(this) };
}

// The accessible names of the page's form controls, from Chromium's own
// accessibility tree, as [{ role, name, where }].
async function controlNames(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const roles = new Set(['checkbox', 'radio', 'combobox', 'textbox', 'searchbox', 'spinbutton', 'slider', 'switch', 'listbox']);
    const out = [];
    for (const node of nodes) {
      if (node.ignored || !node.backendDOMNodeId) continue;
      const role = node.role?.value;
      if (!roles.has(role)) continue;
      const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: node.backendDOMNodeId });
      const { result } = await cdp.send('Runtime.callFunctionOn', {
        objectId: object.objectId, functionDeclaration: recordOf.toString(), returnByValue: true,
      });
      out.push({ role, name: (node.name?.value ?? '').trim(), ...result.value });
    }
    return out;
  } finally {
    await cdp.detach();
  }
}

// Every fault of the page as it stands: contrast, pressed states, click
// targets, and form controls that have no name or share one. Radio buttons
// of one group share a question, not a record, so only their own labels count.
export async function auditPage(page) {
  // Hover and focus change how a button looks; neither is the page's state.
  await page.mouse.move(0, 0);
  await page.evaluate(() => document.activeElement?.blur?.());
  const faults = await page.evaluate(inPageAudit);
  const controls = await controlNames(page);
  const byName = new Map();
  for (const control of controls) {
    if (control.name === '') {
      faults.push(`form control without a name: ${control.role} ${control.where}`);
      continue;
    }
    if (!byName.has(control.name)) byName.set(control.name, []);
    byName.get(control.name).push(control);
  }
  // The same name twice is a fault when the two act on different records:
  // two records of one list, or two controls that belong to no record. Two
  // controls of one record in two lists (a row and its card) may share it.
  for (const [name, same] of byName) {
    for (let i = 0; i < same.length; i++) {
      const other = same.slice(0, i).find((c) => c.list === same[i].list && c.record !== same[i].record ||
        c.list === null && same[i].list === null);
      if (other) {
        faults.push(`form controls of different records share the name "${name}": ${other.role} ${other.where}, ${same[i].role} ${same[i].where}`);
        break;
      }
    }
  }
  return faults;
}

// ---------------------------------------------------------------- axe-core

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The rules of WCAG 2.0, 2.1 and 2.2 at levels A and AA.
const wcagTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];

// Every violation axe-core finds on the page as it stands, one line per rule
// and element (the first three elements of a rule). `off` names rules not
// run, each for a reason its caller gives.
export async function axeFaults(page, { off = [] } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(([tags, skipped]) => window.axe.run(document, {
    runOnly: { type: 'tag', values: tags },
    rules: Object.fromEntries(skipped.map((id) => [id, { enabled: false }])),
    resultTypes: ['violations'],
  }).then((result) => result.violations.map((v) => ({
    id: v.id,
    help: v.help,
    nodes: v.nodes.map((n) => n.target.join(' ')),
  }))), [wcagTags, off]);
  const faults = [];
  for (const v of violations) {
    for (const node of v.nodes.slice(0, 3)) faults.push(`axe ${v.id} (${v.help}) at ${node}`);
    if (v.nodes.length > 3) faults.push(`axe ${v.id}: ${v.nodes.length - 3} more`);
  }
  return faults;
}

// ---------------------------------------------------------------- pixels

// The pixels of a PNG screenshot as RGBA rows: Chromium writes 8-bit RGB or
// RGBA, not interlaced.
function decodePNG(buffer) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace !== 0) throw new Error(`PNG form not read here: depth ${depth}, colour ${colour}`);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += length + 12;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = new Uint8Array(width * height * 4);
  const line = new Uint8Array(stride);
  const previous = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      let v = row[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = v & 255;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 3; k++) pixels[(y * width + x) * 4 + k] = line[x * channels + k];
      pixels[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    previous.set(line);
  }
  return { width, height, pixels };
}

const channel = (v) => {
  const c = v / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};
const pixelLuminance = (p, i) => 0.2126 * channel(p[i]) + 0.7152 * channel(p[i + 1]) + 0.0722 * channel(p[i + 2]);

// How much of an indicator stands between two pictures of the same place: the
// pixels whose colour changed by 3:1 or more, counted only where they make a
// block of 2 by 2 such pixels, so that a line one pixel thin counts nothing.
export function indicatorArea(before, after) {
  const { width, height } = before;
  const strong = new Uint8Array(width * height);
  for (let i = 0; i < width * height; i++) {
    const a = pixelLuminance(before.pixels, i * 4);
    const b = pixelLuminance(after.pixels, i * 4);
    strong[i] = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) >= 3 ? 1 : 0;
  }
  const counted = new Uint8Array(width * height);
  for (let y = 0; y + 1 < height; y++) {
    for (let x = 0; x + 1 < width; x++) {
      const i = y * width + x;
      if (strong[i] && strong[i + 1] && strong[i + width] && strong[i + width + 1]) {
        counted[i] = counted[i + 1] = counted[i + width] = counted[i + width + 1] = 1;
      }
    }
  }
  return counted.reduce((sum, v) => sum + v, 0);
}

// ---------------------------------------------------------------- focus

// Runs in the page: one control of each kind that the keyboard can reach
// and `seen` lacks, marked for the steps that follow. A kind is the
// control's element, type, role, classes and pressed state, in its setting:
// the colours behind it and whether an edge that clips stands within 6 px of
// it, which decide how its indicator shows. A kind looks the same on every
// page, so each is looked at once.
function markFocusKinds(seen) {
  const states = new Set(['active', 'selected', 'viewing', 'checked', 'saving']);
  const selector = 'a[href], button, input:not([type=hidden]), select, textarea, summary, [tabindex]';
  const behind = (el) => {
    const layers = [];
    for (let node = el.parentElement; node; node = node.parentElement) {
      const colour = getComputedStyle(node).backgroundColor;
      if (colour === 'rgba(0, 0, 0, 0)' || colour === 'transparent') continue;
      layers.push(colour);
      if (!colour.startsWith('rgba') && !colour.includes('/')) break;
    }
    return layers.join(' over ');
  };
  const nearClip = (el, box) => {
    for (let node = el.parentElement; node && node !== document.body; node = node.parentElement) {
      if (getComputedStyle(node).overflowX === 'visible') continue;
      const edge = node.getBoundingClientRect();
      if (box.left - edge.left < 6 || edge.right - box.right < 6 || box.top - edge.top < 6 || edge.bottom - box.bottom < 6) return true;
    }
    return false;
  };
  const kinds = new Map();
  for (const el of document.querySelectorAll(selector)) {
    if (el.tabIndex < 0 || el.disabled || el.closest('[inert], [hidden], [aria-hidden="true"]')) continue;
    if (el.matches('a.global-skip-link') || !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const box = el.getBoundingClientRect();
    if (box.width < 4 || box.height < 4) continue;
    const classes = Array.from(el.classList).filter((c) => !states.has(c)).sort().join('.');
    const key = `${el.tagName.toLowerCase()}${el.type ? `[${el.type}]` : ''}` +
      `${el.getAttribute('role') ? `[role=${el.getAttribute('role')}]` : ''}${classes ? `.${classes}` : ''}` +
      `${el.hasAttribute('aria-pressed') ? `[aria-pressed=${el.getAttribute('aria-pressed')}]` : ''}` +
      ` on ${behind(el)}${nearClip(el, box) ? ' near a clipping edge' : ''}`;
    if (seen.includes(key)) continue;
    // The first of a kind that stands whole in the window, else the first.
    const whole = box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
    const had = kinds.get(key);
    if (!had || (whole && !had.whole)) kinds.set(key, { el, whole });
  }
  document.querySelectorAll('[data-audit-focus]').forEach((el) => el.removeAttribute('data-audit-focus'));
  return Array.from(kinds, ([key, { el }], i) => {
    el.setAttribute('data-audit-focus', String(i));
    return { key, mark: String(i) };
  });
}

// Runs in the page on one marked control: focuses it as the keyboard would,
// so that the browser scrolls it into view as it does for the keyboard, and
// takes the focus away again. Gives the area to look at (the control and 6
// pixels around it, within the window), the outline the indicator is
// measured against, what covers the control's middle and whether it is a
// button that can be pressed; null when the control is gone or out of the
// window. Resolves two frames later, when what the scrolling moved (a list
// that draws only the rows in view) is drawn anew.
async function placeForFocus(el) {
  document.activeElement?.blur?.();
  el.focus();
  el.blur();
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const box = el.getBoundingClientRect();
  if (!el.isConnected || box.width < 4 || box.height < 4) return null;
  const pad = 6;
  const x = Math.max(0, Math.floor(box.left - pad));
  const y = Math.max(0, Math.floor(box.top - pad));
  const right = Math.min(innerWidth, Math.ceil(box.right + pad));
  const bottom = Math.min(innerHeight, Math.ceil(box.bottom + pad));
  if (right - x < 4 || bottom - y < 4) return null;
  const middle = el.getClientRects()[0] ?? box;
  const hit = document.elementFromPoint(
    Math.min(Math.max((middle.left + middle.right) / 2, 0), innerWidth - 1),
    Math.min(Math.max((middle.top + middle.bottom) / 2, 0), innerHeight - 1));
  const covered = hit && hit !== el && !el.contains(hit) && !hit.contains(el) ?
    `${hit.tagName.toLowerCase()}${hit.id ? `#${hit.id}` : hit.classList.length ? `.${hit.classList[0]}` : ''}` : null;
  // Half the outline of the part of the control in the window. A link that
  // wraps has a box for each line, and rings drawn a few pixels out from
  // lines that close merge into one shape: where two lines meet, only the
  // steps between their ends are outline.
  const parts = Array.from(el.getClientRects(), (part) => ({
    left: Math.max(part.left, 0), right: Math.min(part.right, innerWidth),
    top: Math.max(part.top, 0), bottom: Math.min(part.bottom, innerHeight),
  })).filter((part) => part.right > part.left && part.bottom > part.top).sort((a, b) => a.top - b.top);
  let outline = 0;
  parts.forEach((part, i) => {
    outline += part.bottom - part.top;
    const above = parts[i - 1];
    const across = part.right - part.left;
    if (above && part.top <= above.bottom + 8) {
      const shared = Math.max(0, Math.min(part.right, above.right) - Math.max(part.left, above.left));
      outline += (across + (above.right - above.left)) / 2 - shared;
    } else {
      outline += across / 2;
    }
    if (parts[i + 1]?.top > part.bottom + 8 || i === parts.length - 1) outline += across / 2;
  });
  return { clip: { x, y, width: right - x, height: bottom - y }, outline, covered, pressable: el.getAttribute('aria-pressed') === 'false' };
}

// For each kind of control the keyboard reaches: the pixels of the control
// and its surroundings with and without focus differ by an indicator at
// least 2 px thick that changes its pixels by 3:1 or more (so it stands at
// 3:1 against the background it covers), over at least a 2 px line along
// half the control's outline; and a button that can be pressed looks
// different focused than pressed by as much. `seen` collects the kinds
// looked at, across the calls of a walk. Leaves nothing focused and the
// page otherwise as it was, but for its scrolling.
export async function focusFaults(page, seen = []) {
  const faults = [];
  await page.mouse.move(0, 0);
  const kinds = await page.evaluate(markFocusKinds, seen);
  const shot = async (clip) => decodePNG(await page.screenshot({ clip, animations: 'disabled', caret: 'hide' }));
  for (const { key, mark } of kinds) {
    const control = page.locator(`[data-audit-focus="${mark}"]`);
    const place = await control.evaluate(placeForFocus).catch(() => null);
    if (!place) continue;
    seen.push(key);
    const { clip, outline, covered, pressable } = place;
    if (covered) {
      faults.push(`focus: ${key} is under ${covered} when it has the focus`);
      continue;
    }
    const need = 2 * outline;
    const plain = await shot(clip);
    // A key first, so that the browser shows the focus as keyboard focus.
    await page.keyboard.press('Shift');
    const shown = await control.evaluate((el) => {
      el.focus({ preventScroll: true });
      return document.activeElement === el && el.matches(':focus-visible');
    });
    if (!shown) {
      faults.push(`focus: ${key} does not take keyboard focus`);
      continue;
    }
    const focused = await shot(clip);
    const area = indicatorArea(plain, focused);
    if (area < need) faults.push(`focus: ${key} shows ${area} px of indicator, needs ${Math.round(need)}`);
    if (pressable) {
      await control.evaluate((el) => {
        el.blur();
        el.setAttribute('aria-pressed', 'true');
      });
      const pressed = await shot(clip);
      await control.evaluate((el) => el.setAttribute('aria-pressed', 'false'));
      const apart = indicatorArea(pressed, focused);
      if (apart < need) faults.push(`focus: ${key} focused looks like pressed (${apart} px apart, needs ${Math.round(need)})`);
    }
  }
  await page.evaluate(() => {
    document.activeElement?.blur?.();
    document.querySelectorAll('[data-audit-focus]').forEach((el) => el.removeAttribute('data-audit-focus'));
  });
  return faults;
}

// ---------------------------------------------------------------- keyboard

// From the start of the page: the first Tab reaches "Skip to content", shown
// in the window and not covered; Enter on it sends the next Tab into the
// page's own content. A page without the chrome has nothing to skip.
export async function skipLinkFaults(page) {
  if (!(await page.evaluate(() => Boolean(document.getElementById('globalShell'))))) return [];
  await page.keyboard.press('Tab');
  const first = await page.evaluate(() => {
    const el = document.activeElement;
    const box = el.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return {
      skip: el.matches('a.global-skip-link') && el.textContent.trim() === 'Skip to content',
      what: `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} "${el.textContent.trim().slice(0, 30)}"`,
      shown: box.width > 1 && box.height > 1 && box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight &&
        box.right <= innerWidth && (hit === el || el.contains(hit)),
      box: `${Math.round(box.left)},${Math.round(box.top)} ${Math.round(box.width)}x${Math.round(box.height)}` +
        ` under ${hit ? hit.tagName.toLowerCase() + (hit.id ? `#${hit.id}` : '') : 'nothing'}`,
    };
  });
  if (!first.skip) return [`keyboard: the first Tab reaches ${first.what}, not "Skip to content"`];
  const faults = [];
  if (!first.shown) faults.push(`keyboard: "Skip to content" is not shown when it has the focus (${first.box})`);
  await page.keyboard.press('Enter');
  const into = await page.evaluate(() => {
    const content = document.querySelector('.global-content');
    const stop = 'a[href], button, input:not([type=hidden]), select, textarea, summary, [tabindex]:not([tabindex="-1"])';
    const stops = Array.from(content.querySelectorAll(stop)).some((el) => !el.disabled && el.tabIndex >= 0 &&
      el.checkVisibility({ checkVisibilityCSS: true }));
    return { moved: content.contains(document.activeElement), stops };
  });
  if (!into.moved) faults.push('keyboard: Enter on "Skip to content" leaves the focus outside the content');
  // A page whose content has nothing to focus sends the next Tab out of the page.
  if (into.stops) {
    await page.keyboard.press('Tab');
    const next = await page.evaluate(() => {
      const el = document.activeElement;
      return el.closest('.global-content') ? null : `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} "${el.textContent.trim().slice(0, 30)}"`;
    });
    if (next !== null) faults.push(`keyboard: after "Skip to content" the next Tab reaches ${next}, outside the content`);
  }
  await page.evaluate(() => document.activeElement?.blur?.());
  return faults;
}

// ---------------------------------------------------------------- reflow

// Runs in the page. Content that the window cuts: the page scrolls sideways,
// or a text or control stands past the window or past an ancestor that clips
// it without an ellipsis (an ancestor that scrolls, such as a table's
// wrapper, keeps it reachable). Controls whose visible boxes overlap without
// one holding the other. The top bar's current section, in view and clear of
// the text contrast button.
function inPageOverflow() {
  const faults = [];
  const width = document.documentElement.clientWidth;
  const where = (el) => {
    const parts = [];
    for (let node = el; node && node !== document.body && parts.length < 3; node = node.parentElement) {
      let part = node.tagName.toLowerCase();
      if (node.id) {
        parts.unshift(`${part}#${node.id}`);
        break;
      }
      if (node.classList.length) part += '.' + Array.from(node.classList).slice(0, 2).join('.');
      parts.unshift(part);
    }
    return parts.join(' > ');
  };
  const label = (el) => `${where(el)} "${(el.matches('input, select, textarea') ? el.value : el.textContent)
    .trim().replace(/\s+/g, ' ').slice(0, 30)}"`;
  const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  if (document.documentElement.scrollWidth > width + 1) {
    faults.push(`reflow: the page is ${document.documentElement.scrollWidth - width} px wider than the window`);
  }

  // Only a table's wrapper, preformatted text and the top bar's sections
  // may scroll sideways; any other pane that does hides part of a column.
  for (const el of document.body.querySelectorAll('*')) {
    if (el.scrollWidth <= el.clientWidth + 1 || el.matches('.table-wrap, pre, textarea, select, .global-views')) continue;
    const overflowX = getComputedStyle(el).overflowX;
    if ((overflowX === 'auto' || overflowX === 'scroll') && shown(el)) {
      faults.push(`reflow: ${where(el)} scrolls sideways by ${el.scrollWidth - el.clientWidth} px`);
    }
  }

  const fixedWithin = (el) => {
    for (let node = el; node && node !== document.body; node = node.parentElement) {
      if (getComputedStyle(node).position === 'fixed') return true;
    }
    return false;
  };
  const looked = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.textContent.trim() !== '' && node.parentElement) looked.add(node.parentElement);
  }
  const controls = 'a[href], button, input:not([type=hidden]), select, textarea, summary, [tabindex]:not([tabindex="-1"])';
  for (const el of document.querySelectorAll(`${controls}, img, svg`)) looked.add(el);
  // The visible part of each control, for the overlap test.
  const visible = [];
  for (const el of looked) {
    if (el.closest('script, style, noscript, template, option, .theme-backdrop, [hidden], [aria-hidden="true"]') || !shown(el)) continue;
    if (el.matches('a.global-skip-link')) continue;
    const box = el.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) continue;
    let left = 0;
    let right = width;
    let top = 0;
    let bottom = innerHeight;
    let cut = null;
    let inPane = false;
    for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const clipBox = a.getBoundingClientRect();
      left = Math.max(left, clipBox.left);
      right = Math.min(right, clipBox.right);
      top = Math.max(top, clipBox.top);
      bottom = Math.min(bottom, clipBox.bottom);
      if (style.overflowX === 'auto' || style.overflowX === 'scroll') {
        inPane = true;
        break;
      }
      if (style.overflowX !== 'visible' && (box.right > clipBox.right + 1 || box.left < clipBox.left - 1)) {
        if (style.textOverflow !== 'ellipsis') cut = a;
        inPane = true;
        break;
      }
    }
    if (cut) faults.push(`reflow: ${label(el)} is cut by ${where(cut)}`);
    else if (!inPane && getComputedStyle(el).position !== 'fixed' && (box.right > width + 1 || box.left < -1)) {
      faults.push(`reflow: ${label(el)} stands past the window (${Math.round(box.left)} to ${Math.round(box.right)} of ${width})`);
    }
    // Content scrolls under the fixed bars: only what moves with the page is compared.
    if (el.matches(controls) && !fixedWithin(el)) {
      const part = { el, left: Math.max(left, box.left), right: Math.min(right, box.right), top: Math.max(top, box.top), bottom: Math.min(bottom, box.bottom) };
      if (part.right - part.left > 1 && part.bottom - part.top > 1) visible.push(part);
    }
  }
  const holds = (a, b) => a.el.contains(b.el) || (a.left <= b.left + 1 && a.right >= b.right - 1 && a.top <= b.top + 1 && a.bottom >= b.bottom - 1);
  let overlaps = 0;
  for (let i = 0; i < visible.length && overlaps < 5; i++) {
    for (let j = i + 1; j < visible.length && overlaps < 5; j++) {
      const a = visible[i];
      const b = visible[j];
      const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const down = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (across <= 1 || down <= 1 || holds(a, b) || holds(b, a)) continue;
      faults.push(`reflow: ${label(a.el)} and ${label(b.el)} overlap`);
      overlaps += 1;
    }
  }

  const section = document.querySelector('.global-topbar .global-view-link.active');
  if (section) {
    const box = section.getBoundingClientRect();
    const bar = section.parentElement.getBoundingClientRect();
    const lift = document.getElementById('global-text-lift')?.getBoundingClientRect();
    const inBar = box.left >= bar.left - 1 && box.right <= bar.right + 1 && box.left >= 0 && box.right <= width;
    const clear = !lift || box.right <= lift.left || box.left >= lift.right;
    if (!inBar || !clear) faults.push(`reflow: the current section "${section.textContent.trim()}" is not in view in the top bar`);
  }
  return faults;
}

// What a window of this width cuts, pushes sideways or lays over another.
export async function overflowFaults(page) {
  return page.evaluate(inPageOverflow);
}
