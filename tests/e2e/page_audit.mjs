// What a reader sees of a page, measured in the browser: text contrast
// against the colour behind it, pressed buttons that look unpressed, form
// controls a screen reader cannot tell apart, and click targets a keyboard
// cannot reach.
//
//   const faults = await auditPage(page);   // [] when the page passes
//
// Each fault is one line of text that says where and what, so a failing
// walk reads as a list of places to fix.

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
