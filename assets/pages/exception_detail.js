// The exception detail page: reads the three catalogs, works out the
// figures of the exercise in its address with the shared exercise script,
// and draws the summary cards and one card per shown Security NFR. Every
// text reaches the page as a text node or an attribute set through the DOM.
// An NFR's card is filled in when it comes near the view (LazyCards), and
// every card before the page prints.
/* global els, nfrKey, detailText, threatDisplayOrder, scopeFromAddress, partialFromAddress, computeWeightSummary, computeWeightedCoverage, weightSummaryLines, threatWeightEntries, scopeLine, weightedText, ciaLetters, textOrNA, nfrWeight, exceptionLabel */
"use strict";

const DETAIL_ROUTES = ["/security-nfrs/data", "/security-nfrs/links/data", "/requirements/data"];
const EXERCISE_PARAMS = ["scope", "key", "partial"];
const PRINT_DELAY_MS = 150;

const el = VeskPage.el;
const numericOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const textOrder = new Intl.Collator(undefined, { sensitivity: "base" });

function newTabLink(href, text) {
  return el("a", { href, target: "_blank", rel: "noopener noreferrer", text });
}

function card(title, lines, className) {
  return el("article", { class: "card summary-card" + (className ? " " + className : "") },
    el("h2", { text: title }),
    el("div", { class: "lines" }, lines.map((line) => el("div", { text: line }))));
}

function showSummary(...cards) {
  els.summary.replaceChildren(...cards);
}

function showList(...nodes) {
  els.detailList.replaceChildren(...nodes);
}

// The distinct non-empty trimmed "key" values, in order of first appearance.
function addressKeys(params) {
  const keys = [];
  for (const value of params.getAll("key")) {
    const key = value.trim();
    if (key !== "" && !keys.includes(key)) keys.push(key);
  }
  return keys;
}

// The way back carries this page's exercise: the page opens in a tab of its
// own, whose per-tab storage starts empty, so a plain "/exceptions" would
// come back to an empty exercise.
function backAddress(params) {
  const back = new URLSearchParams();
  for (const name of EXERCISE_PARAMS) for (const value of params.getAll(name)) back.append(name, value);
  const query = back.toString();
  return "/exceptions" + (query === "" ? "" : "?" + query);
}

// The fields of each catalog's rows the page reads; the NFRs stay whole.
const DETAIL_FIELDS = {
  "/security-nfrs/links/data": ["nfr_key", "requirement_id", "matched"],
  "/requirements/data": ["id", "name", "confidentiality", "integrity", "availability", "threats"],
};

async function readCatalog(route) {
  let body;
  try {
    body = await VeskCatalogs.get(route, { keep: DETAIL_FIELDS[route] });
  } catch (e) {
    // An answer that is not a success names its route; no answer, or an
    // unreadable body, keeps the message it failed with.
    throw e && e.status ? new Error(route + " " + e.message) : e;
  }
  if (!Array.isArray(body)) throw new Error(route + " did not answer a JSON array");
  return body;
}

// The first NFR of each trimmed key, as the evaluation and the weight
// summary count it, so the figures agree with "/reports".
function indexCatalogs(items, links, requirements) {
  const nfrsByKey = new Map();
  for (const item of items) {
    const key = nfrKey(item);
    if (key !== "" && !nfrsByKey.has(key)) nfrsByKey.set(key, item);
  }
  const linksByKey = new Map();
  for (const link of links) {
    if (!link || link.matched !== true) continue;
    const key = detailText(link.nfr_key).trim();
    const id = detailText(link.requirement_id).trim();
    if (key === "" || id === "") continue;
    if (!linksByKey.has(key)) linksByKey.set(key, new Set());
    linksByKey.get(key).add(id);
  }
  const requirementsByID = new Map();
  for (const requirement of requirements) {
    const id = detailText(requirement && requirement.id).trim();
    if (id !== "") requirementsByID.set(id, requirement);
  }
  return { nfrsByKey, linksByKey, requirementsByID };
}

function linkedIDs(linksByKey, key) {
  const ids = linksByKey.get(key);
  return ids ? Array.from(ids).sort(numericOrder.compare) : [];
}

function requirementThreats(requirement) {
  const threats = [];
  for (const threat of (requirement && requirement.threats) || []) {
    const name = detailText(threat).trim();
    if (name !== "" && !threats.includes(name)) threats.push(name);
  }
  return threats;
}

// [threat, count] pairs: the STRIDE threats first in their order, then the
// others ignoring case and accents.
function orderedThreatCounts(counts) {
  const listed = threatDisplayOrder.filter((threat) => counts.has(threat)).map((threat) => [threat, counts.get(threat)]);
  const others = Array.from(counts.entries())
    .filter(([threat]) => !threatDisplayOrder.includes(threat))
    .sort(([a], [b]) => textOrder.compare(a, b));
  return listed.concat(others);
}

// Every figure of the page, from the catalogs and the page's address.
function figuresOf(items, index, params) {
  const query = params.toString();
  const scope = scopeFromAddress(items, query);
  const shown = addressKeys(params)
    .filter((key) => scope.has(key) && index.nfrsByKey.has(key))
    .map((key) => index.nfrsByKey.get(key))
    .sort((a, b) => numericOrder.compare(detailText(a.id).trim(), detailText(b.id).trim()));
  const selectedIDs = new Set();
  for (const item of shown) for (const id of linkedIDs(index.linksByKey, nfrKey(item))) selectedIDs.add(id);
  const selectedRequirements = Array.from(selectedIDs, (id) => index.requirementsByID.get(id)).filter(Boolean);
  const cia = { C: 0, I: 0, A: 0 };
  const threatCounts = new Map();
  for (const requirement of selectedRequirements) {
    if (detailText(requirement.confidentiality).trim() !== "") cia.C += 1;
    if (detailText(requirement.integrity).trim() !== "") cia.I += 1;
    if (detailText(requirement.availability).trim() !== "") cia.A += 1;
    for (const threat of requirementThreats(requirement)) threatCounts.set(threat, (threatCounts.get(threat) || 0) + 1);
  }
  const partial = partialFromAddress(query);
  const scopeItems = items.filter((item) => scope.has(nfrKey(item)));
  const summary = computeWeightSummary(scopeItems, shown, partial);
  const coverage = computeWeightedCoverage(scopeItems, shown, partial, index.linksByKey, index.requirementsByID);
  return {
    scope, shown, selectedIDs, cia, partial, coverage,
    threats: orderedThreatCounts(threatCounts),
    weightLines: weightSummaryLines(summary),
  };
}

function summaryCards(items, figures) {
  const threatWeights = threatWeightEntries(figures.coverage);
  const threatCounts = figures.threats.map(([threat, count]) => threat + ": " + count);
  return [
    card("Selection", [
      scopeLine(figures.scope, items),
      "Selected Security NFRs: " + figures.shown.length,
      "Linked Requirements: " + figures.selectedIDs.size,
    ]),
    card("CIA by weight", ["C", "I", "A"].map((mark) => mark + ": " + weightedText(figures.coverage[mark]))),
    card("Threats by weight", [threatWeights.length > 0 ? threatWeights.join(" | ") : "No linked threat mappings"]),
    card("CIA Coverage", ["C", "I", "A"].map((mark) => mark + ": " + figures.cia[mark])),
    card("Threat Coverage", [threatCounts.length > 0 ? threatCounts.join(" | ") : "No linked threat mappings"]),
    card("Total weight (minor)", figures.weightLines, "minor"),
    card("Status", ["Loaded " + figures.shown.length + " selected Security NFR detail entries."]),
  ];
}

// Cards are copies of fixed cards, filled in: 300 exceptions bring some
// 1,500 requirement cards.
const SECTIONS = [
  ["NIST Mapping", "nist_mapping"],
  ["Description", "description"],
  ["Additional Details", "additional_details"],
  ["Implementation", "implementation"],
];
let requirementTemplate = null;
let detailTemplate = null;

function requirementCard(id, requirement) {
  if (!requirementTemplate) {
    requirementTemplate = el("div", { class: "card requirement-card" },
      el("strong", {}, newTabLink("", "")), el("div", { class: "meta threats" }));
  }
  const name = requirement ? detailText(requirement.name).trim() : "";
  const threats = requirementThreats(requirement);
  const letters = ciaLetters(requirement);
  const card = requirementTemplate.cloneNode(true);
  const link = card.firstChild.firstChild;
  link.href = "/requirements/detail/" + encodeURIComponent(id);
  link.textContent = textOrNA(id) + " - " + (name === "" ? "No requirement name" : name);
  card.lastChild.textContent = "Threats: " + (threats.length > 0 ? threats.join(", ") : "None");
  if (letters !== "") card.lastChild.before(el("div", { class: "meta", text: letters }));
  return card;
}

// The cards filled in at once: what the window shows first.
const EAGER_CARDS = 4;
// A page of up to this many cards is filled in whole.
const FILL_ALL_UP_TO = 40;
const cardOf = new WeakMap(); // empty card -> [NFR, catalog index, partial keys]
const detailCards = new LazyCards({ container: els.detailList, fill: fillDetailCard });

// An NFR's card, empty until filled in.
function detailCard(item, index, partial, at, count) {
  const shell = document.createElement("article");
  shell.className = "card detail-card";
  cardOf.set(shell, [item, index, partial]);
  if (at < EAGER_CARDS || count <= FILL_ALL_UP_TO) fillDetailCard(shell);
  else detailCards.defer(shell);
  return shell;
}

function fillDetailCard(shell) {
  const made = cardOf.get(shell);
  if (!made) return;
  cardOf.delete(shell);
  const [item, index, partial] = made;
  if (!detailTemplate) {
    detailTemplate = el("article", { class: "card detail-card" },
      el("h3", {}, newTabLink("", "")),
      el("div", { class: "meta" }),
      el("section", { class: "linked" }, el("h4", { text: "Linked Requirements" })),
      SECTIONS.map(([title]) => el("section", { class: "detail-body" }, el("h4", { text: title }), el("div", { class: "text" }))));
  }
  const key = nfrKey(item);
  shell.append(...detailTemplate.cloneNode(true).childNodes);
  const [heading, meta, linked, ...sections] = shell.children;
  heading.firstChild.href = "/security-nfrs/detail/" + encodeURIComponent(detailText(item.key));
  heading.firstChild.textContent = detailText(item.summary).trim() === "" ? "No summary" : detailText(item.summary);
  meta.textContent = "Domain: " + textOrNA(item.domain) + " | Type: " + textOrNA(item.issue_type) + " | Key: " +
    textOrNA(key) + " | Weight: " + nfrWeight(item) + " | Exception: " + exceptionLabel(partial, key);
  const ids = linkedIDs(index.linksByKey, key);
  if (ids.length === 0) linked.append(el("div", { class: "muted", text: "No linked requirements found for this Security NFR." }));
  for (const id of ids) linked.append(requirementCard(id, index.requirementsByID.get(id)));
  SECTIONS.forEach(([, field], i) => {
    sections[i].lastChild.textContent = textOrNA(item[field]);
  });
}

function nextTask() {
  return new Promise((done) => setTimeout(done, 0));
}

function showNoKeys() {
  showSummary(card("Status", ["No Security NFR keys were provided."]));
  showList(el("p", { class: "muted" }, "Open this page from ", el("a", { href: "/exceptions", text: "/exceptions" }),
    " after selecting one or more Security NFRs."));
}

function showFailure(error) {
  showSummary(card("Status", ["Failed to load exception details: " + (error && error.message ? error.message : String(error))]));
  showList(el("p", { class: "muted error", text: "The detail page could not load the required datasets." }));
}

async function load() {
  const params = new URLSearchParams(window.location.search);
  els.backLink.href = backAddress(params);
  if (addressKeys(params).length === 0) {
    showNoKeys();
    return;
  }
  let items;
  let figures;
  let index;
  try {
    const [nfrs, links, requirements] = await Promise.all(DETAIL_ROUTES.map(readCatalog));
    // Each step a task of its own, so that the page paints and takes input
    // between reading the answers, indexing them and working out the figures.
    await nextTask();
    items = nfrs;
    index = indexCatalogs(nfrs, links, requirements);
    await nextTask();
    figures = figuresOf(items, index, params);
  } catch (e) {
    showFailure(e);
    return;
  }
  showSummary(...summaryCards(items, figures));
  if (figures.shown.length === 0) {
    showList(el("p", { class: "muted", text: "None of the requested Security NFR keys were found in the scope." }));
  } else {
    showList(...figures.shown.map((item, at) => detailCard(item, index, figures.partial, at, figures.shown.length)));
  }
  if (params.get("print") === "1") {
    // Filled a few at a time, so the page paints and answers meanwhile.
    await detailCards.fillAllInChunks();
    setTimeout(() => window.print(), PRINT_DELAY_MS);
  }
}

// The printed page holds every card, however it is printed.
window.addEventListener("beforeprint", () => detailCards.fillAll());
window.matchMedia("print").addEventListener("change", (event) => {
  if (event.matches) detailCards.fillAll();
});
els.printBtn.addEventListener("click", () => {
  detailCards.fillAll();
  window.print();
});

load();
