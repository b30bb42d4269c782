// The shared exercise script: the exercise's constants, its address form,
// its per-tab storage and the browser's twins of the server's figures.
// Every page that carries an exercise includes this text unchanged, so it
// defines plain globals and touches nothing on the page by itself.
/* global threatDisplayOrder */
"use strict";

const WEIGHT_MIN = 1;
const WEIGHT_MAX = 5;
const PARTIAL_FACTOR = 0.5;
const DESCRIPTION_MAX = 1000;
const EXERCISE_SESSION_KEY = "exceptions.exercise";
const DESCRIPTIONS_SESSION_KEY = "exceptions.descriptions";

function exerciseText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function exerciseNonBlank(value) {
  return exerciseText(value).trim() !== "";
}

// The per-tab storage, or null where the browser blocks it.
function exerciseSession() {
  try {
    return window.sessionStorage || null;
  } catch (e) {
    return null;
  }
}

function nfrWeight(item) {
  const weight = Number(item ? item.weight : undefined);
  return Number.isFinite(weight) ? weight : 0;
}

function nfrKey(item) {
  return item ? exerciseText(item.key).trim() : "";
}

function catalogKeys(items) {
  const seen = new Set();
  const keys = [];
  for (const item of items || []) {
    const key = nfrKey(item);
    if (key === "" || seen.has(key)) continue;
    seen.add(key);
    keys.push(key);
  }
  return keys;
}

function scopeFromAddress(items, query) {
  const params = new URLSearchParams(query === undefined ? window.location.search : query);
  const keys = catalogKeys(items);
  if (!params.has("scope")) return new Set(keys);
  const named = new Set(params.getAll("scope").map((value) => value.trim()));
  return new Set(keys.filter((key) => named.has(key)));
}

function appendScope(params, scope, items) {
  const keys = catalogKeys(items);
  const inScope = keys.filter((key) => scope.has(key));
  if (inScope.length === keys.length) return params;
  if (inScope.length === 0) {
    params.append("scope", "");
    return params;
  }
  for (const key of inScope) params.append("scope", key);
  return params;
}

function scopeLine(scope, items) {
  const keys = catalogKeys(items);
  const inScope = keys.filter((key) => scope.has(key)).length;
  return "Scope: " + inScope + " of " + keys.length + " Security NFRs";
}

function partialFromAddress(query) {
  const params = new URLSearchParams(query === undefined ? window.location.search : query);
  const partial = new Set();
  for (const value of params.getAll("partial")) {
    const key = value.trim();
    if (key !== "") partial.add(key);
  }
  return partial;
}

function storedExercise() {
  const storage = exerciseSession();
  if (!storage) return "";
  try {
    return exerciseText(storage.getItem(EXERCISE_SESSION_KEY));
  } catch (e) {
    return "";
  }
}

function storeExercise(query) {
  const storage = exerciseSession();
  if (!storage) return;
  try {
    const text = exerciseText(query);
    if (text === "") storage.removeItem(EXERCISE_SESSION_KEY);
    else storage.setItem(EXERCISE_SESSION_KEY, text);
  } catch (e) {
    // A full or blocked storage leaves the exercise in the address alone.
  }
}

function exerciseOf(items, query) {
  const params = new URLSearchParams(query === undefined ? window.location.search : query);
  const scope = scopeFromAddress(items, params.toString());
  const selected = new Set();
  for (const value of params.getAll("key")) {
    const key = value.trim();
    if (key !== "" && scope.has(key)) selected.add(key);
  }
  const partial = new Set();
  for (const key of partialFromAddress(params.toString())) {
    if (selected.has(key)) partial.add(key);
  }
  return { scope, selected, partial };
}

function cleanDescription(text) {
  const cleaned = exerciseText(text)
    .replace(/\r\n?/g, "\n")
    .replace(/[\u0000-\u0008\u000B-\u001F\u007F-\u009F]/g, "");
  const points = Array.from(cleaned);
  return points.length > DESCRIPTION_MAX ? points.slice(0, DESCRIPTION_MAX).join("") : cleaned;
}

function storedDescriptions() {
  const descriptions = new Map();
  const storage = exerciseSession();
  if (!storage) return descriptions;
  let parsed;
  try {
    const raw = storage.getItem(DESCRIPTIONS_SESSION_KEY);
    parsed = JSON.parse(raw === null ? "{}" : raw);
  } catch (e) {
    return descriptions;
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return descriptions;
  for (const [name, value] of Object.entries(parsed)) {
    if (typeof value !== "string") continue;
    const key = name.trim();
    const text = cleanDescription(value);
    if (key !== "" && text.trim() !== "") descriptions.set(key, text);
  }
  return descriptions;
}

function storeDescriptions(descriptions) {
  const storage = exerciseSession();
  if (!storage) return;
  const entries = descriptions instanceof Map ? Array.from(descriptions.entries()) : Object.entries(descriptions || {});
  const kept = Object.create(null);
  let any = false;
  for (const [key, text] of entries) {
    if (!exerciseNonBlank(text)) continue;
    kept[key] = exerciseText(text);
    any = true;
  }
  try {
    if (any) storage.setItem(DESCRIPTIONS_SESSION_KEY, JSON.stringify(kept));
    else storage.removeItem(DESCRIPTIONS_SESSION_KEY);
  } catch (e) {
    // The descriptions then live as long as the page.
  }
}

function descriptionsToSend(descriptions, partial) {
  const entries = descriptions instanceof Map ? Array.from(descriptions.entries()) : Object.entries(descriptions || {});
  const pairs = [];
  for (const [key, text] of entries) {
    const cleaned = cleanDescription(text).trim();
    if (cleaned !== "" && partial.has(exerciseText(key).trim())) pairs.push([key, cleaned]);
  }
  return pairs;
}

function exceptionLabel(partial, key) {
  return partial.has(exerciseText(key).trim()) ? "Partial" : "Full";
}

// A whole percentage with a half going up; 0 for a scope without weight.
function exerciseShare(part, whole) {
  return whole > 0 ? Math.floor((part * 100) / whole + 0.5) : 0;
}

function computeWeightSummary(scopeItems, selectedItems, partialKeys) {
  const rows = [];
  for (let weight = WEIGHT_MIN; weight <= WEIGHT_MAX; weight += 1) rows.push({ weight, scope: 0, selected: 0 });
  const rowOf = (weight) => rows.find((row) => row.weight === weight);
  let scopeWeight = 0;
  const scopeSeen = new Set();
  for (const item of scopeItems || []) {
    const key = nfrKey(item);
    if (key === "" || scopeSeen.has(key)) continue;
    scopeSeen.add(key);
    const weight = nfrWeight(item);
    scopeWeight += weight;
    const row = rowOf(weight);
    if (row) row.scope += 1;
  }
  let selectedWeight = 0;
  const selectedSeen = new Set();
  for (const item of selectedItems || []) {
    const key = nfrKey(item);
    if (key === "" || selectedSeen.has(key)) continue;
    selectedSeen.add(key);
    const weight = nfrWeight(item);
    selectedWeight += partialKeys && partialKeys.has(key) ? weight * PARTIAL_FACTOR : weight;
    const row = rowOf(weight);
    if (row) row.selected += 1;
  }
  const count = selectedSeen.size;
  return {
    selectedWeight,
    scopeWeight,
    share: exerciseShare(selectedWeight, scopeWeight),
    average: count > 0 ? Math.floor((selectedWeight * 100) / count + 0.5) / 100 : null,
    rows,
  };
}

function touchedBy(item, linksByKey, requirementsByID) {
  const touched = { c: false, i: false, a: false, threats: new Set() };
  const ids = linksByKey ? linksByKey.get(nfrKey(item)) : undefined;
  if (!ids) return touched;
  for (const id of ids) {
    const requirement = requirementsByID ? requirementsByID.get(id) : undefined;
    if (!requirement) continue;
    if (exerciseNonBlank(requirement.confidentiality)) touched.c = true;
    if (exerciseNonBlank(requirement.integrity)) touched.i = true;
    if (exerciseNonBlank(requirement.availability)) touched.a = true;
    for (const threat of requirement.threats || []) {
      const name = exerciseText(threat).trim();
      if (name !== "") touched.threats.add(name);
    }
  }
  return touched;
}

function computeWeightedCoverage(scopeItems, selectedItems, partialKeys, links, requirements) {
  const entry = () => ({ excepted: 0, scope: 0, share: 0 });
  const coverage = { C: entry(), I: entry(), A: entry(), threats: new Map() };
  const threatEntry = (threat) => {
    if (!coverage.threats.has(threat)) coverage.threats.set(threat, entry());
    return coverage.threats.get(threat);
  };
  const walk = (items, add) => {
    const seen = new Set();
    for (const item of items || []) {
      const key = nfrKey(item);
      if (key === "" || seen.has(key)) continue;
      seen.add(key);
      const touched = touchedBy(item, links, requirements);
      const targets = [];
      if (touched.c) targets.push(coverage.C);
      if (touched.i) targets.push(coverage.I);
      if (touched.a) targets.push(coverage.A);
      for (const threat of touched.threats) targets.push(threatEntry(threat));
      for (const target of targets) add(target, key, nfrWeight(item));
    }
  };
  walk(scopeItems, (target, key, weight) => {
    target.scope += weight;
  });
  walk(selectedItems, (target, key, weight) => {
    target.excepted += partialKeys && partialKeys.has(key) ? weight * PARTIAL_FACTOR : weight;
  });
  for (const target of [coverage.C, coverage.I, coverage.A, ...coverage.threats.values()]) {
    target.share = exerciseShare(target.excepted, target.scope);
  }
  return coverage;
}

function weightedText(entry) {
  return entry.excepted + " of " + entry.scope + " (" + entry.share + "%)";
}

function ciaWeightLine(coverage) {
  return "CIA by weight: C: " + weightedText(coverage.C) + " | I: " + weightedText(coverage.I) +
    " | A: " + weightedText(coverage.A);
}

function threatWeightEntries(coverage) {
  const order = typeof threatDisplayOrder !== "undefined" ? threatDisplayOrder : [];
  const touched = Array.from(coverage.threats.entries()).filter(([, entry]) => entry.excepted > 0);
  const listed = [];
  for (const threat of order) {
    const found = touched.find(([name]) => name === threat);
    if (found) listed.push(found);
  }
  const others = touched
    .filter(([name]) => !order.includes(name))
    .sort(([a], [b]) => a.localeCompare(b, undefined, { sensitivity: "base" }));
  return listed.concat(others).map(([name, entry]) => name + ": " + weightedText(entry));
}

function threatWeightLine(coverage) {
  const entries = threatWeightEntries(coverage);
  return "Threats by weight: " + (entries.length > 0 ? entries.join(" | ") : "no linked threat mappings");
}

function ciaLetters(requirement) {
  const letters = [];
  if (requirement && exerciseNonBlank(requirement.confidentiality)) letters.push("C");
  if (requirement && exerciseNonBlank(requirement.integrity)) letters.push("I");
  if (requirement && exerciseNonBlank(requirement.availability)) letters.push("A");
  return letters.join(" | ");
}

function weightSummaryLines(summary) {
  const byWeight = summary.rows.map((row) => row.weight + ": " + row.selected + " of " + row.scope).join(" | ");
  return [
    "Weight of the selection: " + summary.selectedWeight + " of " + summary.scopeWeight + " (" + summary.share + "%)",
    "Average weight of a selected NFR: " + (summary.average === null ? "-" : summary.average.toFixed(2)),
    "By weight (selected of scope): " + byWeight,
  ];
}
