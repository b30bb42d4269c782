// The exceptions page: loading the catalogs, drawing the steps, the list and
// the right-hand panel, and the controls. Every text reaches the page as a
// text node or an attribute value set through the DOM, never as markup.
//
// The list draws only the rows in view (WindowedList) and the panel fills
// in only the cards near its view (LazyCards): with 2,000 NFRs, making
// every row and every card with its linked requirements held the page for
// seconds. A change draws its row and its card at once; the address and the
// tab's stored exercise are written after the frame that shows it, once for
// a burst of changes, and at the latest when the page is left or hands the
// exercise on.
/* global els, listText, state, ciaLetters, linkedRequirementIDs, nfrKey, nfrWeight, listedItems, DESCRIPTION_MAX, scopeLine, selectedInOrder, appendScope, storeExercise, storeDescriptions, compareSelected, detailQueryOf, exportScopeFile, scopeCountText, readScopeFile, scopeImportedText, scopeFileChoiceProblem, catalogKeys, storedExercise, exerciseOf, storedDescriptions, domainsOf, CATALOG_ROUTES, catalogAnswers, cleanDescription */
"use strict";

const STEP_TEXTS = {
  scope: "Step 1 of 2: tick the Security NFRs the exercise covers. Click one to see its detail.",
  exceptions: "Step 2 of 2: tick the Security NFRs of the scope that the system does not meet.",
};
const DESCRIPTION_PLACEHOLDER = "What is met and what is not. It goes into the Comments column of the workbook.";

const el = VeskPage.el;

// What the drawn list and panel hold, so a change can touch only its rows
// and cards: the rows made so far, the listed rows by trimmed key (two
// catalog rows may share a key), each row's NFR, and the exception cards by key.
const drawn = {
  rows: new Map(), // NFR record -> its row, for the step in rowsStep
  rowsStep: "",
  listed: [], // the NFRs the list shows, in order
  rowsByKey: new Map(), // trimmed key -> the listed NFR records of that key
  // The one control of the list in the tab order, and the NFR record and
  // the part of its row ("tick", "kind", "text") it stands for.
  tabStop: null,
  active: null,
  itemOfRow: new WeakMap(),
  keyOfNode: new WeakMap(),
  cardsByKey: new Map(),
  firstByKey: new Map(),
  keys: [],
  // The exception set in the selected order, kept up to date by single
  // ticks and made anew by every full render; null until then.
  order: null,
  // The "scope" part of the address and the scope line while the scope
  // stands; null when they must be made anew.
  scopeQuery: null,
  scopeLine: null,
  params: new Map(), // "name\u0000key" -> that one parameter, form-encoded
};

// The scope line and the scope's address part are made anew when next asked for.
function scopeChanged() {
  drawn.scopeQuery = null;
  drawn.scopeLine = null;
}

// Writes a text only when it changes: an unchanged line costs no layout.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function orNA(value) {
  const text = listText(value).trim();
  return text === "" ? "N/A" : text;
}

function newTabLink(href, props, ...children) {
  return el("a", { ...props, href, target: "_blank", rel: "noopener noreferrer" }, ...children);
}

function nfrDetailHref(item) {
  return "/security-nfrs/detail/" + encodeURIComponent(listText(item.key));
}

function summaryOf(item) {
  const summary = listText(item.summary);
  return summary.trim() === "" ? "No summary" : summary;
}

// What a screen reader says for the NFR a control acts on: every row and
// card has the same controls, so their names must tell the NFRs apart.
function nameOf(item) {
  return [listText(item.id).trim(), summaryOf(item).trim()].filter((part) => part !== "").join(" ");
}

// ---- Linked requirements (both steps) ----

// Requirement cards are copies of one fixed card, filled in: a panel of 300
// exceptions holds some 1,500 of them.
let requirementTemplate = null;
let lettersTemplate = null;
let requirementTextTemplate = null;

function requirementCard(id) {
  if (!requirementTemplate) {
    requirementTemplate = el("div", { class: "card requirement-card" },
      el("strong", {}, newTabLink("", { class: "requirement-link" })));
    lettersTemplate = el("div", { class: "meta" });
    requirementTextTemplate = el("div", { class: "requirement-text" });
  }
  const requirement = state.requirementsByID.get(id);
  const name = requirement ? listText(requirement.name).trim() : "";
  const card = requirementTemplate.cloneNode(true);
  const link = card.firstChild.firstChild;
  link.href = "/requirements/detail/" + encodeURIComponent(id);
  link.textContent = orNA(id) + " - " + (name === "" ? "No requirement name" : name);
  const letters = ciaLetters(requirement);
  if (letters !== "") {
    const line = lettersTemplate.cloneNode(false);
    line.textContent = letters;
    card.append(line);
  }
  const text = requirement ? listText(requirement.requirements) : "";
  if (text.trim() !== "") {
    const block = requirementTextTemplate.cloneNode(false);
    block.textContent = text;
    card.append(block);
  }
  return card;
}

function linkedRequirements(key) {
  const block = el("div", { class: "linked" }, el("h4", { text: "Linked Requirements" }));
  const ids = linkedRequirementIDs(state.linksByNFRKey, key);
  if (ids.length === 0) {
    block.append(el("div", { class: "card requirement-card" }, el("strong", { text: "None" }),
      el("div", { class: "muted", text: "No linked requirements found for this Security NFR." })));
    return block;
  }
  for (const id of ids) block.append(requirementCard(id));
  return block;
}

// ---- The catalog list ----

// The page keeps the exercise itself: its controls opt out of the browser's
// form-state saving, which also makes every address write cost as much as
// the number of controls on the page. Each ticked row and each card has a
// Full/Partial choice; at thousands of them a copy of a fixed choice costs
// markedly less than building one.
let kindTemplate = null;

function kindChoice(key, item, inList) {
  if (!kindTemplate) {
    kindTemplate = el("select", { class: "kind", autocomplete: "off" },
      el("option", { value: "full", text: "Full" }), el("option", { value: "partial", text: "Partial" }));
  }
  const choice = kindTemplate.cloneNode(true);
  if (inList) choice.tabIndex = -1;
  choice.setAttribute("aria-label", "Exception kind of " + nameOf(item));
  // A copy starts on "Full", its first choice.
  if (state.partial.has(key)) choice.value = "partial";
  drawn.keyOfNode.set(choice, key);
  return choice;
}

function isTicked(key) {
  return state.step === "scope" ? state.scope.has(key) : state.selected.has(key);
}

// A list row is made once per NFR and step, as a copy of one fixed row, and
// kept: the list may hold thousands and is redrawn on every keystroke of
// the search, which then only puts the kept rows in place and brings their
// ticks up to date. A select is costly to make, so a row gets its
// Full/Partial choice only once it is ticked.
let rowTemplate = null;

function makeRow(item) {
  if (!rowTemplate) {
    rowTemplate = el("div", { class: "row nfr-row" },
      el("input", { type: "checkbox", class: "tick", "aria-label": "Select", autocomplete: "off" }),
      el("div", { class: "row-text" }, el("strong"), el("div", { class: "meta" })));
  }
  const key = nfrKey(item);
  const row = rowTemplate.cloneNode(true);
  row.firstChild.disabled = key === "";
  row.firstChild.setAttribute("aria-label", "Select " + nameOf(item));
  // The list is one stop of the Tab key (see the tab stop below).
  row.firstChild.tabIndex = -1;
  const text = row.lastChild;
  // On the scope step a click on the row's text shows the NFR; the keyboard
  // gets the same through a focusable text.
  if (state.step === "scope") {
    text.tabIndex = -1;
    text.setAttribute("role", "button");
  }
  // Each line is one line, cut short if need be: the list draws only the
  // rows in view, so every row is as tall as the others.
  const summary = summaryOf(item);
  const meta = "Domain: " + orNA(item.domain) + " | Type: " + orNA(item.issue_type) + " | Key: " +
    orNA(key) + " | Weight: " + nfrWeight(item);
  text.firstChild.textContent = summary;
  text.lastChild.textContent = meta;
  text.title = summary + "\n" + meta;
  drawn.itemOfRow.set(row, item);
  return row;
}

// The row's tick and, on the exceptions step, its Full/Partial choice.
function syncRow(row, key, item) {
  const ticked = key !== "" && isTicked(key);
  const box = row.firstChild;
  if (box.checked !== ticked) box.checked = ticked;
  if (state.step !== "exceptions") return;
  let choice = box.nextSibling.matches("select.kind") ? box.nextSibling : null;
  if (!choice && ticked) {
    choice = kindChoice(key, item, true);
    box.after(choice);
  }
  if (choice) {
    if (choice.hidden === ticked) choice.hidden = !ticked;
    const kind = state.partial.has(key) ? "partial" : "full";
    if (choice.value !== kind) choice.value = kind;
  }
}

// A listed NFR's row, made the first time it comes into view and brought
// up to date whenever it is drawn.
function drawRow(item) {
  let row = drawn.rows.get(item);
  if (!row) {
    row = makeRow(item);
    drawn.rows.set(item, row);
  }
  syncRow(row, nfrKey(item), item);
  row.classList.toggle("viewing", state.step === "scope" && state.viewing === item);
  return row;
}

const listWindow = new WindowedList({ body: els.nfrList, frame: els.nfrList, draw: drawRow, drawn: placeTabStop });

function renderList() {
  if (drawn.rowsStep !== state.step) {
    drawn.rows = new Map();
    drawn.rowsStep = state.step;
    drawn.active = null;
  }
  const listed = listedItems(state.items, state.step, state.scope, state.query, state.domain);
  drawn.listed = listed;
  drawn.rowsByKey = new Map();
  for (const item of listed) {
    const key = nfrKey(item);
    if (key === "") continue;
    const same = drawn.rowsByKey.get(key);
    if (same) same.push(item);
    else drawn.rowsByKey.set(key, [item]);
  }
  listWindow.setItems(listed);
  if (listed.length === 0) {
    const empty = state.step === "exceptions" && state.scope.size === 0
      ? "No Security NFRs are in scope. Set the scope in step 1."
      : "No Security NFRs match the current filter.";
    els.nfrList.replaceChildren(el("p", { class: "empty muted", text: empty }));
  }
}

// The rows of `key` after its tick or its kind changed elsewhere; a row not
// made yet is brought up to date when it is drawn.
function refreshRows(key) {
  for (const item of drawn.rowsByKey.get(key) || []) {
    const row = drawn.rows.get(item);
    if (row) syncRow(row, key, item);
  }
  placeTabStop();
}

// ---- The list's tab stop ----
//
// The list is one stop of the Tab key, as a list box is: one control of one
// row is in the tab order (the one last focused, or the first drawn row's
// first), the arrow keys move from row to row (Up and Down, Page Up and Page
// Down, Home and End) and between the controls of a row (Left and Right),
// so the keyboard reaches the right-hand panel in a few stops whatever the
// length of the list. On a Full/Partial choice Up and Down keep choosing.

const PAGE_ROWS = 10;

// The controls of a row the keyboard can stand on, in order, by part.
function rowParts(row) {
  const parts = [];
  const box = row.firstChild;
  if (!box.disabled) parts.push(["tick", box]);
  const choice = box.nextSibling.matches("select.kind") ? box.nextSibling : null;
  if (choice && !choice.hidden) parts.push(["kind", choice]);
  const text = row.lastChild;
  if (text.getAttribute("role") === "button") parts.push(["text", text]);
  return parts;
}

function partOf(row, part) {
  const parts = rowParts(row);
  const found = parts.find(([name]) => name === part);
  return found ? found[1] : parts.length > 0 ? parts[0][1] : null;
}

function placeTabStop() {
  let stop = null;
  if (drawn.active) {
    const row = drawn.rows.get(drawn.active.item);
    if (row && row.parentNode === els.nfrList) stop = partOf(row, drawn.active.part);
  }
  if (!stop) {
    for (const row of els.nfrList.querySelectorAll(":scope > .nfr-row")) {
      stop = partOf(row, "tick");
      if (stop) break;
    }
  }
  if (stop === drawn.tabStop) return;
  if (drawn.tabStop) drawn.tabStop.tabIndex = -1;
  if (stop) stop.tabIndex = 0;
  drawn.tabStop = stop;
}

// Puts the keyboard on `part` of the listed NFR at `index`, drawing it first
// when it is out of view.
function focusListed(index, part) {
  const item = drawn.listed[index];
  if (!item) return;
  if (!listWindow.nodeAt(index)) listWindow.centre(index);
  const row = drawn.rows.get(item);
  if (!row) return;
  drawn.active = { item, part };
  placeTabStop();
  const node = partOf(row, part);
  if (node) node.focus();
}

function listKeydown(event) {
  const row = event.target.closest(".nfr-row");
  const item = row ? drawn.itemOfRow.get(row) : undefined;
  if (!item || event.altKey || event.ctrlKey || event.metaKey) return false;
  const parts = rowParts(row);
  const at = parts.findIndex(([, node]) => node === event.target);
  if (at < 0) return false;
  const part = parts[at][0];
  const index = drawn.listed.indexOf(item);
  let to;
  switch (event.key) {
    case "ArrowDown":
      if (part === "kind") return false;
      to = index + 1;
      break;
    case "ArrowUp":
      if (part === "kind") return false;
      to = index - 1;
      break;
    case "PageDown":
      to = index + PAGE_ROWS;
      break;
    case "PageUp":
      to = index - PAGE_ROWS;
      break;
    case "Home":
      to = 0;
      break;
    case "End":
      to = drawn.listed.length - 1;
      break;
    case "ArrowRight":
    case "ArrowLeft": {
      event.preventDefault();
      const next = parts[at + (event.key === "ArrowRight" ? 1 : -1)];
      if (next) next[1].focus();
      return true;
    }
    default:
      return false;
  }
  event.preventDefault();
  focusListed(Math.max(0, Math.min(drawn.listed.length - 1, to)), part);
  return true;
}

// ---- The right-hand panel ----

function textSection(title, value) {
  return el("section", { class: "detail-body" }, el("h4", { text: title }), el("div", { class: "text", text: orNA(value) }));
}

function viewingCard(item) {
  const key = nfrKey(item);
  const meta = "Key: " + orNA(key) + " | Type: " + orNA(item.issue_type) + " | Domain: " + orNA(item.domain) +
    " | Weight: " + nfrWeight(item);
  return el("article", { class: "card detail" },
    el("h3", { class: "detail-header" }, newTabLink(nfrDetailHref(item), {}, summaryOf(item))),
    el("div", { class: "meta", text: meta }),
    textSection("NIST Mapping", item.nist_mapping),
    textSection("Description", item.description),
    textSection("Additional Details", item.additional_details),
    textSection("Implementation", item.implementation),
    linkedRequirements(key));
}

// Exception cards are filled in when they come near the panel's view; the
// first few of the selected order at once (a card with its linked
// requirements' texts often fills the panel alone), as they are what the panel
// shows first. Like list rows they are copies of one fixed card.
const EAGER_CARDS = 3;
// A set of up to this many is filled in whole, as a short list is drawn
// whole: all of it can be found in the page and reached at once.
const FILL_ALL_UP_TO = 40;
const panelCards = new LazyCards({ container: els.selectedList, frame: els.selectedList, fill: fillExceptionCard });
let exceptionTemplate = null;

// An exception's card, empty until filled in.
function exceptionCard(key) {
  const card = document.createElement("article");
  card.className = "card exception-card";
  drawn.keyOfNode.set(card, key);
  return card;
}

function placeCard(card, at) {
  if (at < EAGER_CARDS || state.selected.size <= FILL_ALL_UP_TO) {
    fillExceptionCard(card);
    return;
  }
  panelCards.defer(card);
}

function dropCard(key) {
  const card = drawn.cardsByKey.get(key);
  if (!card) return;
  panelCards.forget(card);
  drawn.cardsByKey.delete(key);
}

function fillExceptionCard(shell) {
  const key = drawn.keyOfNode.get(shell);
  const item = key === undefined ? undefined : state.selected.get(key);
  if (!item || shell.firstChild) return;
  if (!exceptionTemplate) {
    const box = el("textarea", {
      rows: "3", maxlength: String(DESCRIPTION_MAX), placeholder: DESCRIPTION_PLACEHOLDER, autocomplete: "off",
    });
    const description = el("label", { class: "description" },
      el("span", { class: "meta", text: "Description of the partial exception" }), box);
    const remove = el("button", { type: "button", class: "secondary danger remove", text: "Remove" });
    exceptionTemplate = el("article", { class: "card exception-card" },
      el("div", { class: "card-main" }, el("h3", {}, newTabLink("", {}, "")), el("div", { class: "meta" }), description),
      el("div", { class: "card-side" }, remove));
  }
  shell.append(...exceptionTemplate.cloneNode(true).childNodes);
  const [main, side] = shell.children;
  const [heading, meta, description] = main.children;
  const link = heading.firstChild;
  link.setAttribute("href", nfrDetailHref(item));
  link.firstChild.data = summaryOf(item);
  meta.textContent = "Domain: " + orNA(item.domain) + " | Weight: " + nfrWeight(item);
  const box = description.lastChild;
  // Set through the DOM: a stored text that begins with a line break keeps it.
  box.value = state.descriptions.get(key) || "";
  box.setAttribute("aria-label", "Description of the partial exception of " + nameOf(item));
  drawn.keyOfNode.set(box, key);
  main.append(linkedRequirements(key));
  const remove = side.firstChild;
  remove.setAttribute("aria-label", "Remove " + nameOf(item));
  drawn.keyOfNode.set(remove, key);
  side.prepend(kindChoice(key, item, false));
  refreshCard(key);
}

// The card's kind and description box after a change of its partial mark.
function refreshCard(key) {
  const card = drawn.cardsByKey.get(key);
  // A card not filled in yet reads the partial mark when it is.
  if (!card || !card.firstChild) return;
  const partial = state.partial.has(key);
  // Written only when it changes: every card is looked at on each redraw.
  const choice = card.querySelector("select.kind");
  const kind = partial ? "partial" : "full";
  if (choice.value !== kind) choice.value = kind;
  const description = card.querySelector(".description");
  if (description.hidden === partial) description.hidden = !partial;
}

function showNoSelection() {
  els.selectedList.replaceChildren(el("p", { class: "empty muted", text: "No Security NFRs selected." }));
}

function renderScopePanel() {
  if (!state.viewing) {
    els.selectedList.replaceChildren(el("p", { class: "empty muted", text: "Click a Security NFR in the list to see its detail here." }));
    return;
  }
  els.selectedList.replaceChildren(viewingCard(state.viewing));
}

// The exception cards in the selected order. Cards of NFRs still selected
// are kept as they are (with what was typed into them); only new ones are
// built, and only misplaced nodes move.
function renderExceptionPanel() {
  for (const key of Array.from(drawn.cardsByKey.keys())) {
    if (!state.selected.has(key)) dropCard(key);
  }
  const ordered = orderedSelection();
  if (ordered.length === 0) {
    showNoSelection();
    return;
  }
  const cards = ordered.map(([key], at) => {
    let card = drawn.cardsByKey.get(key);
    if (!card) {
      card = exceptionCard(key);
      drawn.cardsByKey.set(key, card);
      placeCard(card, at);
    } else {
      refreshCard(key);
    }
    return card;
  });
  WindowedList.placeNodes(els.selectedList, cards);
}

// After one NFR joined or left the exception set: only its card comes or
// goes. A panel that does not hold the other cards, in order, is drawn whole.
function updateExceptionPanel(key) {
  const card = drawn.cardsByKey.get(key);
  const panel = els.selectedList;
  if (!state.selected.has(key)) {
    dropCard(key);
    if (state.selected.size === 0) showNoSelection();
    else if (card && card.parentNode === panel && panel.childElementCount === state.selected.size + 1) card.remove();
    else renderExceptionPanel();
    return;
  }
  const ordered = orderedSelection();
  const at = ordered.findIndex(([k]) => k === key);
  if (at < 0) {
    renderExceptionPanel();
    return;
  }
  const nextKey = at + 1 < ordered.length ? ordered[at + 1][0] : null;
  const next = nextKey === null ? null : drawn.cardsByKey.get(nextKey);
  const inPlace = card === undefined && state.selected.size > 1 && panel.childElementCount === state.selected.size - 1 &&
    (nextKey === null ? panel.lastElementChild === drawn.cardsByKey.get(ordered[at - 1][0]) : next && next.parentNode === panel);
  if (!inPlace) {
    renderExceptionPanel();
    return;
  }
  const made = exceptionCard(key);
  drawn.cardsByKey.set(key, made);
  panel.insertBefore(made, next || null);
  placeCard(made, at);
  // A card that comes in within the panel's view shows in this frame.
  panelCards.fillIfInView(made);
}

function renderPanel() {
  if (state.step === "scope") renderScopePanel();
  else renderExceptionPanel();
}

function renderSteps() {
  const onScope = state.step === "scope";
  els.scopeStepBtn.setAttribute("aria-pressed", String(onScope));
  els.exceptionsStepBtn.setAttribute("aria-pressed", String(!onScope));
  els.exportScopeBtn.hidden = !onScope;
  els.importScopeBtn.hidden = !onScope;
  els.selectedBar.hidden = onScope;
  setText(els.selectedCount, state.selected.size + " selected");
  if (drawn.scopeLine === null) drawn.scopeLine = scopeLine(state.scope, state.items);
  setText(els.scopeSummary, drawn.scopeLine);
  VeskPage.setStatus(els.status, STEP_TEXTS[state.step]);
}

// ---- The address and the tab's storage ----

// The exception set in the selected order.
function orderedSelection() {
  if (!drawn.order) drawn.order = selectedInOrder(state.selected);
  return drawn.order;
}

// A text form-encoded as URLSearchParams writes it (letters, digits and
// "*-._" as they are, a blank as "+", every other character's UTF-8 bytes
// percent-encoded). One URLSearchParams a key cost Chromium some 20 times
// more: over Select All's 20,000 keys, most of the address's write.
function formEncoded(text) {
  try {
    return encodeURIComponent(text).replace(/[!'()~]|%20/g,
      (found) => (found === "%20" ? "+" : "%" + found.charCodeAt(0).toString(16).toUpperCase()));
  } catch (e) {
    // A lone surrogate, which URLSearchParams writes as U+FFFD.
    return new URLSearchParams([["", text]]).toString().slice(1);
  }
}

// One parameter, form-encoded as the address writes it.
function encodedParam(name, value) {
  const id = name + "\u0000" + value;
  let text = drawn.params.get(id);
  if (text === undefined) {
    text = name + "=" + formEncoded(value);
    drawn.params.set(id, text);
  }
  return text;
}

// exerciseQueryOf's text, put together from parts kept between changes: the
// scope's parameters, which a tick on the exceptions step leaves as they
// are, and each key's own parameter.
function exerciseQuery() {
  if (drawn.scopeQuery === null) drawn.scopeQuery = appendScope(new URLSearchParams(), state.scope, state.items).toString();
  const parts = drawn.scopeQuery === "" ? [] : [drawn.scopeQuery];
  const ordered = orderedSelection();
  for (const [key] of ordered) if (key !== "") parts.push(encodedParam("key", key));
  for (const [key] of ordered) if (key !== "" && state.partial.has(key)) parts.push(encodedParam("partial", key));
  return parts.join("&");
}

// A failed or empty catalog leaves the address and the tab's exercise as
// they are: nothing can be chosen, and writing would drop the exercise.
function writesExercise() {
  return state.dataLoaded && drawn.keys.length > 0;
}

function dropUnselectedDescriptions() {
  for (const key of Array.from(state.descriptions.keys())) if (!state.selected.has(key)) state.descriptions.delete(key);
}

function syncAddress() {
  if (!writesExercise()) return;
  for (const key of Array.from(state.partial)) if (!state.selected.has(key)) state.partial.delete(key);
  const query = exerciseQuery();
  window.history.replaceState(window.history.state, "", window.location.pathname + (query === "" ? "" : "?" + query));
  storeExercise(query);
  dropUnselectedDescriptions();
  storeDescriptions(state.descriptions);
}

// Writing the address and the tab's exercise costs as much as the address
// is long (350 KB for 20,000 NFRs), and more than a frame: a change is
// shown first and written down after the frame that shows it, once the
// changes have paused for a moment (a burst of ticks is written once), and
// at most a second after the first of them. Leaving the page, opening the
// detail page and following a link write at once whatever is still to be
// written, so whatever reads the address or the tab's exercise next finds
// it as the last change left it.
const WRITE_PAUSE_MS = 200;
const WRITE_LATEST_MS = 1000;
const writes = { pending: false, frame: 0, timer: 0, first: 0, last: 0, waiting: [] };

function exerciseChanged() {
  if (!writesExercise()) return;
  const now = performance.now();
  writes.last = now;
  if (writes.pending) return;
  writes.pending = true;
  writes.first = now;
  writes.frame = requestAnimationFrame(() => {
    writes.frame = 0;
    writes.timer = setTimeout(writeAfterPause, 0);
  });
}

function writeAfterPause() {
  writes.timer = 0;
  const wait = Math.min(writes.last + WRITE_PAUSE_MS, writes.first + WRITE_LATEST_MS) - performance.now();
  if (wait > 0) writes.timer = setTimeout(writeAfterPause, wait);
  else writeExercise();
}

// Writes now whatever changes are still to be written.
function writeExercise() {
  if (!writes.pending) return;
  writes.pending = false;
  if (writes.frame) cancelAnimationFrame(writes.frame);
  if (writes.timer) clearTimeout(writes.timer);
  writes.frame = 0;
  writes.timer = 0;
  syncAddress();
  for (const done of writes.waiting.splice(0)) done();
}

// Resolves once the changes made so far are written.
function exerciseWritten() {
  return writes.pending ? new Promise((done) => writes.waiting.push(done)) : Promise.resolve();
}

function render() {
  // Bulk changes (steps, Select All, Clear Filtered, Clear All, an import)
  // come through here: the kept order and scope parameters are made anew.
  drawn.order = null;
  scopeChanged();
  renderSteps();
  renderList();
  renderPanel();
  exerciseChanged();
}

// ---- Changes ----

function unselect(key) {
  if (state.selected.delete(key) && drawn.order) {
    const at = drawn.order.findIndex(([k]) => k === key);
    if (at >= 0) drawn.order.splice(at, 1);
    else drawn.order = null;
  }
  state.partial.delete(key);
}

function select(key) {
  if (key === "" || state.selected.has(key)) return;
  const item = drawn.firstByKey.get(key);
  state.selected.set(key, item);
  // The sort of a list that is in order but for its last entry is one pass.
  if (drawn.order) {
    drawn.order.push([key, item]);
    drawn.order.sort(compareSelected);
  }
}

function dropOutsideScope() {
  for (const key of Array.from(state.selected.keys())) if (!state.scope.has(key)) unselect(key);
}

function tick(key, on) {
  if (key === "") return;
  if (state.step === "scope") {
    if (on) state.scope.add(key);
    else state.scope.delete(key);
    scopeChanged();
    dropOutsideScope();
  } else if (on) {
    select(key);
  } else {
    unselect(key);
  }
  refreshRows(key);
  renderSteps();
  // The scope step's panel shows the NFR last clicked, which a tick leaves as it is.
  if (state.step === "exceptions") updateExceptionPanel(key);
  exerciseChanged();
}

function setPartial(key, partial) {
  if (key === "" || !state.selected.has(key)) return;
  if (partial) state.partial.add(key);
  else state.partial.delete(key);
  refreshRows(key);
  refreshCard(key);
  exerciseChanged();
}

function setStep(step) {
  if (!state.dataLoaded) return;
  state.step = step;
  render();
}

function eachListed(change) {
  for (const item of listedItems(state.items, state.step, state.scope, state.query, state.domain)) {
    const key = nfrKey(item);
    if (key !== "") change(key);
  }
}

// Bulk changes let go of the kept order first, so that they do not keep it up to date one key at a time.
function selectFiltered() {
  if (!state.dataLoaded) return;
  drawn.order = null;
  if (state.step === "scope") eachListed((key) => state.scope.add(key));
  else eachListed(select);
  render();
}

function clearFiltered() {
  if (!state.dataLoaded) return;
  drawn.order = null;
  if (state.step === "scope") eachListed((key) => state.scope.delete(key));
  else eachListed(unselect);
  dropOutsideScope();
  render();
}

function openDetails(print) {
  if (state.selected.size === 0) {
    window.alert(print ? "Select at least one Security NFR before printing."
      : "Select at least one Security NFR before opening the detail page.");
    return;
  }
  // The detail page's own "Back to Exceptions" and this tab's next read go
  // by what is written here.
  writeExercise();
  const query = detailQueryOf(state.items, state.scope, orderedSelection(), state.partial);
  window.open("/exceptions/detail?" + query + (print ? "&print=1" : ""), "_blank", "noopener,noreferrer");
}

// ---- The scope file ----

function exportScope() {
  if (!state.dataLoaded) return;
  const result = exportScopeFile(state.items, state.scope, drawn.keys, new Date());
  if (!result.ok) {
    VeskPage.setStatus(els.status, "Scope not exported: " + result.reason);
    return;
  }
  VeskPage.download(new Blob([result.text], { type: "application/json" }), result.name);
  VeskPage.setStatus(els.status, "Scope exported to " + result.name + ": " + scopeCountText(state.scope, drawn.keys) + ".");
}

// Imports the text of a scope file; a refused file changes nothing.
function importScopeText(text) {
  if (!state.dataLoaded) {
    VeskPage.setStatus(els.status, "Scope not imported: the catalog is not loaded.");
    return;
  }
  const result = readScopeFile(text, drawn.keys);
  if (!result.ok) {
    VeskPage.setStatus(els.status, "Scope not imported: " + result.reason);
    return;
  }
  state.scope = result.scope;
  drawn.order = null;
  dropOutsideScope();
  state.step = "scope";
  render();
  VeskPage.setStatus(els.status, scopeImportedText(state.scope, drawn.keys, result.unlisted));
}

async function importChosenFile() {
  const chooser = els.importScopeFile;
  const files = Array.from(chooser.files || []);
  try {
    if (files.length === 0) return;
    const problem = scopeFileChoiceProblem(files);
    if (problem !== "") {
      VeskPage.setStatus(els.status, "Scope not imported: " + problem);
      return;
    }
    let text;
    try {
      text = await files[0].text();
    } catch (e) {
      VeskPage.setStatus(els.status, "Scope not imported: the file could not be read.");
      return;
    }
    importScopeText(text);
  } finally {
    // Choosing the same file again is then a new choice.
    chooser.value = "";
  }
}

// ---- Loading ----

function nextTask() {
  return new Promise((done) => setTimeout(done, 0));
}

// `answer`: the read of `route` that the page's head began.
async function readCatalog(route, answer) {
  let body;
  try {
    body = await answer;
  } catch (e) {
    // An answer that is not a success names its route; no answer, or an
    // unreadable body, keeps the message it failed with.
    throw e && e.status ? new Error(route + " " + e.message) : e;
  }
  if (!Array.isArray(body)) throw new Error(route + " did not answer a JSON array");
  return body;
}

function indexCatalogs(items, links, requirements) {
  state.items = items;
  for (const link of links) {
    if (!link || link.matched !== true) continue;
    const key = listText(link.nfr_key).trim();
    const id = listText(link.requirement_id).trim();
    if (key === "" || id === "") continue;
    if (!state.linksByNFRKey.has(key)) state.linksByNFRKey.set(key, new Set());
    state.linksByNFRKey.get(key).add(id);
  }
  for (const requirement of requirements) {
    const id = listText(requirement && requirement.id).trim();
    if (id !== "") state.requirementsByID.set(id, requirement);
  }
  drawn.keys = catalogKeys(items);
  for (const item of items) {
    const key = nfrKey(item);
    if (key !== "" && !drawn.firstByKey.has(key)) drawn.firstByKey.set(key, item);
  }
}

function hasExerciseParams(search) {
  const params = new URLSearchParams(search);
  return params.has("scope") || params.has("key") || params.has("partial");
}

// Reads the exercise of the page's address into the state; a plain address
// first comes back to the exercise last set in this tab.
function readExercise() {
  const stored = storedExercise();
  if (!hasExerciseParams(window.location.search) && stored !== "") {
    window.history.replaceState(window.history.state, "", window.location.pathname + "?" + stored);
  }
  const search = window.location.search;
  const exercise = exerciseOf(state.items, search);
  state.scope = exercise.scope;
  scopeChanged();
  drawn.order = null;
  state.selected = new Map();
  for (const key of exercise.selected) state.selected.set(key, drawn.firstByKey.get(key));
  state.partial = exercise.partial;
  state.descriptions = storedDescriptions();
  state.step = state.selected.size > 0 || new URLSearchParams(search).has("scope") ? "exceptions" : "scope";
}

function fillDomains() {
  const chosen = els.domainFilter.value;
  const options = [el("option", { value: "", text: "All Domains" })];
  for (const domain of domainsOf(state.items)) options.push(el("option", { value: domain, text: domain }));
  els.domainFilter.replaceChildren(...options);
  els.domainFilter.value = chosen;
  if (els.domainFilter.value !== chosen) els.domainFilter.value = "";
  state.domain = els.domainFilter.value;
}

function nothingToAnalyse(items, requirements) {
  const missing = [];
  if (items.length === 0) missing.push("the Security NFRs (security_nfrs.json, in the Security NFR Editor)");
  if (requirements.length === 0) missing.push("the NIST requirements (nist_requirements.json, in the Requirement Editor)");
  return missing.length === 0 ? "" : "Nothing to analyse yet. Import " + missing.join(" and ") + " with Import JSON.";
}

async function load() {
  VeskPage.setStatus(els.status, "Loading Security NFRs...");
  let catalogs;
  try {
    catalogs = await Promise.all(CATALOG_ROUTES.map((route, i) => readCatalog(route, catalogAnswers[i])));
  } catch (e) {
    state.loadFailed = true;
    VeskPage.setStatus(els.status, "Failed to load Exceptions datasets: " + (e && e.message ? e.message : String(e)));
    els.scopeSummary.textContent = "Scope: not loaded";
    els.nfrList.replaceChildren(el("p", { class: "empty error", text: "Could not load Security NFR dataset." }));
    return;
  }
  const [items, links, requirements] = catalogs;
  // Each step a task of its own, so that the page paints and takes input
  // between reading the answers, indexing them and drawing.
  await nextTask();
  indexCatalogs(items, links, requirements);
  await nextTask();
  readExercise();
  state.dataLoaded = true;
  fillDomains();
  render();
  const empty = nothingToAnalyse(items, requirements);
  if (empty !== "") VeskPage.setStatus(els.status, empty);
}

// ---- Events ----

els.scopeStepBtn.addEventListener("click", () => setStep("scope"));
els.exceptionsStepBtn.addEventListener("click", () => setStep("exceptions"));
els.searchInput.addEventListener("input", () => {
  state.query = els.searchInput.value;
  if (state.dataLoaded) renderList();
});
els.domainFilter.addEventListener("change", () => {
  state.domain = els.domainFilter.value;
  if (state.dataLoaded) renderList();
});
els.selectFilteredBtn.addEventListener("click", selectFiltered);
els.clearFilteredBtn.addEventListener("click", clearFiltered);
els.exportScopeBtn.addEventListener("click", exportScope);
els.importScopeBtn.addEventListener("click", () => {
  if (!state.dataLoaded) {
    VeskPage.setStatus(els.status, "Scope not imported: the catalog is not loaded.");
    return;
  }
  els.importScopeFile.click();
});
els.importScopeFile.addEventListener("change", importChosenFile);
els.openDetailsBtn.addEventListener("click", () => openDetails(false));
els.printDetailsBtn.addEventListener("click", () => openDetails(true));
els.clearAllBtn.addEventListener("click", () => {
  if (!state.dataLoaded) return;
  state.selected.clear();
  state.partial.clear();
  render();
});

// A click anywhere on a row of the scope step shows that NFR; only the
// check box itself changes the scope, so reading an NFR never takes it out.
function viewRow(row) {
  const item = row ? drawn.itemOfRow.get(row) : undefined;
  if (!item) return;
  for (const other of els.nfrList.querySelectorAll(".nfr-row.viewing")) other.classList.remove("viewing");
  row.classList.add("viewing");
  state.viewing = item;
  renderScopePanel();
}
// The control the keyboard or the mouse last stood on keeps the list's tab stop.
els.nfrList.addEventListener("focusin", (event) => {
  const row = event.target.closest(".nfr-row");
  const item = row ? drawn.itemOfRow.get(row) : undefined;
  if (!item) return;
  const part = rowParts(row).find(([, node]) => node === event.target);
  if (!part) return;
  drawn.active = { item, part: part[0] };
  placeTabStop();
});
els.nfrList.addEventListener("click", (event) => {
  if (state.step !== "scope") return;
  viewRow(event.target.closest(".nfr-row"));
});
els.nfrList.addEventListener("keydown", (event) => {
  if (listKeydown(event)) return;
  if (state.step !== "scope" || (event.key !== "Enter" && event.key !== " ")) return;
  if (!event.target.matches(".row-text[role=button]")) return;
  event.preventDefault();
  viewRow(event.target.closest(".nfr-row"));
});
els.nfrList.addEventListener("change", (event) => {
  const row = event.target.closest(".nfr-row");
  const item = row ? drawn.itemOfRow.get(row) : undefined;
  if (!item) return;
  if (event.target.matches("input.tick")) tick(nfrKey(item), event.target.checked);
  else if (event.target.matches("select.kind")) setPartial(nfrKey(item), event.target.value === "partial");
});

els.selectedList.addEventListener("change", (event) => {
  const key = drawn.keyOfNode.get(event.target);
  if (key !== undefined && event.target.matches("select.kind")) setPartial(key, event.target.value === "partial");
});
els.selectedList.addEventListener("click", (event) => {
  const key = drawn.keyOfNode.get(event.target);
  if (key === undefined || !event.target.matches("button.remove")) return;
  unselect(key);
  render();
});
// Typing stores the cleaned text at once and leaves the panel as it is.
els.selectedList.addEventListener("input", (event) => {
  const box = event.target;
  const key = drawn.keyOfNode.get(box);
  if (key === undefined || box.tagName !== "TEXTAREA") return;
  const cleaned = cleanDescription(box.value);
  if (cleaned !== box.value) {
    const caret = Math.max(0, box.selectionStart - (box.value.length - cleaned.length));
    box.value = cleaned;
    box.setSelectionRange(caret, caret);
  }
  state.descriptions.set(key, cleaned);
  if (!writesExercise()) return;
  dropUnselectedDescriptions();
  storeDescriptions(state.descriptions);
});

window.addEventListener("pagehide", writeExercise);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") writeExercise();
});
// A link leaves the page or opens another that may read this tab's
// exercise (the side navigation's, the cards' and the palette's alike).
for (const type of ["click", "auxclick"]) {
  document.addEventListener(type, (event) => {
    if (event.target instanceof Element && event.target.closest("a[href]")) writeExercise();
  }, true);
}

load();
