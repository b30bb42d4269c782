// The exceptions page's lists: which NFRs the catalog list shows, the
// domain choice, the order of the exception set, and the addresses that
// carry the exercise.
/* global nfrKey, appendScope */
"use strict";

const scopeListCollator = new Intl.Collator(undefined, { sensitivity: "base" });
const scopeListNumericCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

function listText(value) {
  return value === undefined || value === null ? "" : String(value);
}

// The NFRs the catalog list shows on `step` for the search text `query` and
// the domain `domain` ("" for all).
// The upper-cased texts the search looks in, made once per NFR record.
const searchTexts = new WeakMap();

function searchTextsOf(item) {
  let texts = searchTexts.get(item);
  if (!texts) {
    texts = [item.id, item.summary, item.domain, item.key, item.issue_type].map((field) => listText(field).toUpperCase());
    searchTexts.set(item, texts);
  }
  return texts;
}

function listedItems(items, step, scope, query, domain) {
  const needle = listText(query).trim().toUpperCase();
  const wanted = listText(domain).trim().toLowerCase();
  return items.filter((item) => {
    if (step === "exceptions" && !scope.has(nfrKey(item))) return false;
    if (wanted !== "" && listText(item.domain).trim().toLowerCase() !== wanted) return false;
    return needle === "" || searchTextsOf(item).some((text) => text.includes(needle));
  });
}

// The distinct trimmed non-empty domains, ordered ignoring case and accents.
function domainsOf(items) {
  const domains = new Set();
  for (const item of items) {
    const domain = listText(item.domain).trim();
    if (domain !== "") domains.add(domain);
  }
  return Array.from(domains).sort(scopeListCollator.compare);
}

// Identifiers that both start with a number go by that number; the rest by
// the locale's order, numeric and ignoring case and accents.
function compareNFRIDs(a, b) {
  const left = listText(a).trim();
  const right = listText(b).trim();
  const x = Number.parseFloat(left);
  const y = Number.parseFloat(right);
  if (!Number.isNaN(x) && !Number.isNaN(y) && x !== y) return x < y ? -1 : 1;
  return scopeListNumericCollator.compare(left, right);
}

// Two [key, NFR] pairs of the exception set in the selected order: by
// identifier, then, for tied identifiers, by key, so that where an NFR
// stands never depends on when it was ticked. Keys the locale holds equal
// ("1" and "01") go by their code units.
// An NFR's trimmed identifier and the number it starts with, made once per
// record: ordering a set of 20,000 compares some 300,000 pairs.
const idParts = new WeakMap();

function idPartsOf(item) {
  let parts = idParts.get(item);
  if (!parts) {
    const text = listText(item.id).trim();
    parts = { text, number: Number.parseFloat(text) };
    idParts.set(item, parts);
  }
  return parts;
}

function compareSelected([leftKey, left], [rightKey, right]) {
  // compareNFRIDs over the identifiers, from the parts made once.
  const a = idPartsOf(left);
  const b = idPartsOf(right);
  if (!Number.isNaN(a.number) && !Number.isNaN(b.number) && a.number !== b.number) return a.number < b.number ? -1 : 1;
  const byID = scopeListNumericCollator.compare(a.text, b.text);
  if (byID !== 0) return byID;
  const byKey = compareNFRIDs(leftKey, rightKey);
  if (byKey !== 0) return byKey;
  if (leftKey === rightKey) return 0;
  return leftKey < rightKey ? -1 : 1;
}

// The exception set in the selected order: [key, NFR] pairs.
function selectedInOrder(selected) {
  return Array.from(selected.entries()).sort(compareSelected);
}

// The linked requirement identifiers of an NFR's trimmed key, ordered.
function linkedRequirementIDs(linksByNFRKey, key) {
  const ids = linksByNFRKey.get(key);
  return ids ? Array.from(ids).sort(scopeListNumericCollator.compare) : [];
}

// The page's own address query: the scope, then the keys, then the partial
// keys, both in the selected order.
function exerciseQueryOf(items, scope, ordered, partial) {
  const params = appendScope(new URLSearchParams(), scope, items);
  for (const [key] of ordered) if (key !== "") params.append("key", key);
  for (const [key] of ordered) if (key !== "" && partial.has(key)) params.append("partial", key);
  return params.toString();
}

// The detail page's query: the keys, the partial keys, then the scope.
function detailQueryOf(items, scope, ordered, partial) {
  const params = new URLSearchParams();
  for (const [key] of ordered) if (key !== "") params.append("key", key);
  for (const [key] of ordered) if (key !== "" && partial.has(key)) params.append("partial", key);
  appendScope(params, scope, items);
  return params.toString();
}
