// The scope file: the scope of an exercise as a local JSON file, written
// and read only here in the browser. Import takes back only what Export
// wrote, unchanged; the checksum shows a change after the export, not who
// made the file. Only constants and functions at top level (no page state),
// so that node can load this file with sha256.js and test it.
/* global sha256HexOfText */
"use strict";

const SCOPE_FILE_FORMAT = "security-nfr-scope";
const SCOPE_FILE_VERSION = 2;
const SCOPE_FILE_APPLICATION = "veskapp";
const SCOPE_FILE_MAX_BYTES = 5 * 1024 * 1024;
const SCOPE_FILE_MAX_ENTRIES = 10000;
const SCOPE_FILE_MAX_KEY = 256;
const SCOPE_FILE_MAX_SUMMARY = 20000;
const SCOPE_FILE_FIELDS = ["format", "version", "application", "exported_at", "scope", "checksum"];
const SCOPE_ENTRY_FIELDS = ["key", "id", "summary", "in_scope"];

const SCOPE_FILE_TIME_FORM = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;
const SCOPE_FILE_CHECKSUM_FORM = /^sha256:[0-9a-f]{64}$/;
// A key holds no C0 control character and no DEL; an identifier neither.
const SCOPE_FILE_CONTROL = /[\u0000-\u001F\u007F]/;

function scopeFileText(value) {
  return value === undefined || value === null ? "" : String(value);
}

// The entries of a scope file for the catalog `items` and the set `scope` of
// trimmed keys: the first NFR of each non-empty trimmed key, in catalog order.
function scopeFileEntries(items, scope) {
  const seen = new Set();
  const entries = [];
  for (const item of items || []) {
    const key = scopeFileText(item && item.key).trim();
    if (key === "" || seen.has(key)) continue;
    seen.add(key);
    entries.push({
      key,
      id: scopeFileText(item.id).trim(),
      summary: scopeFileText(item.summary),
      in_scope: scope.has(key),
    });
  }
  return entries;
}

// "sha256:" and the digest of the file's content as one compact JSON array in
// a fixed order, so the layout of the file itself does not matter.
function scopeFileChecksum(file) {
  const content = [
    file.format,
    file.version,
    file.application,
    file.exported_at,
    file.scope.map((entry) => [entry.key, entry.id, entry.summary, entry.in_scope]),
  ];
  return "sha256:" + sha256HexOfText(JSON.stringify(content));
}

// The whole file for `entries` exported at `exportedAt` (the ISO text).
function scopeFileOf(entries, exportedAt) {
  const file = {
    format: SCOPE_FILE_FORMAT,
    version: SCOPE_FILE_VERSION,
    application: SCOPE_FILE_APPLICATION,
    exported_at: exportedAt,
    scope: entries,
  };
  file.checksum = scopeFileChecksum(file);
  return file;
}

// The file's text: two spaces per level, members in their order, a line feed.
function scopeFileTextOf(file) {
  const ordered = {};
  for (const name of SCOPE_FILE_FIELDS) ordered[name] = file[name];
  ordered.scope = file.scope.map((entry) => ({
    key: entry.key,
    id: entry.id,
    summary: entry.summary,
    in_scope: entry.in_scope,
  }));
  return JSON.stringify(ordered, null, 2) + "\n";
}

// "security-nfr-scope-YYYY-MM-DD.json" for the UTC date of `exportedAt`.
function scopeFileName(exportedAt) {
  return "security-nfr-scope-" + exportedAt.slice(0, 10) + ".json";
}

// "N of M Security NFRs in scope" over the distinct catalog keys.
function scopeCountText(scope, keys) {
  let inScope = 0;
  for (const key of keys) if (scope.has(key)) inScope += 1;
  return inScope + " of " + keys.length + " Security NFRs in scope";
}

function isPlainObject(value) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function hasExactly(value, fields) {
  const names = Object.keys(value);
  return names.length === fields.length && fields.every((name) => Object.prototype.hasOwnProperty.call(value, name));
}

// True when `text` is the 24-character UTC form and the date parser and the
// ISO writer give the same text back (2026-02-30 reads as 2 March). An
// invalid date never reaches toISOString, which would throw.
function isExportTime(text) {
  if (typeof text !== "string" || !SCOPE_FILE_TIME_FORM.test(text)) return false;
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return false;
  return time.toISOString() === text;
}

function isScopeEntry(entry) {
  if (!isPlainObject(entry) || !hasExactly(entry, SCOPE_ENTRY_FIELDS)) return false;
  const { key, id, summary } = entry;
  if (typeof key !== "string" || key === "" || key.length > SCOPE_FILE_MAX_KEY || key !== key.trim()) return false;
  if (SCOPE_FILE_CONTROL.test(key)) return false;
  if (typeof id !== "string" || id.length > SCOPE_FILE_MAX_KEY || SCOPE_FILE_CONTROL.test(id)) return false;
  if (typeof summary !== "string" || summary.length > SCOPE_FILE_MAX_SUMMARY) return false;
  return typeof entry.in_scope === "boolean";
}

const SCOPE_FILE_NOT_IN_CATALOG_TAIL =
  " The catalog has changed since the file was exported, or the file is from another catalog. Export the scope again.";

// Reads the text of a scope file against the distinct catalog keys `keys`.
// The first failing check decides: { ok: false, reason } with the reason
// the page shows after "Scope not imported: " (or "Scope not exported: "),
// else { ok: true, scope: the set of keys in scope, unlisted: how many
// catalog keys the file does not list }.
function readScopeFile(text, keys) {
  const refuse = (reason) => ({ ok: false, reason });
  if (typeof text !== "string" || text.length > SCOPE_FILE_MAX_BYTES) {
    return refuse("the file is larger than a scope file can be.");
  }
  let file;
  try {
    file = JSON.parse(text);
  } catch (e) {
    return refuse("the file is not JSON.");
  }
  if (!isPlainObject(file) || file.format !== SCOPE_FILE_FORMAT || !Number.isInteger(file.version)) {
    return refuse("the file is not a scope file.");
  }
  if (file.version !== SCOPE_FILE_VERSION) {
    if (file.version >= 1 && file.version <= 999) {
      return refuse("the file is a scope file of version " + file.version + " and this application reads version " +
        SCOPE_FILE_VERSION + ". Export the scope again.");
    }
    return refuse("the file is not a scope file.");
  }
  if (!hasExactly(file, SCOPE_FILE_FIELDS)) return refuse("the file does not have the fields of a scope file.");
  if (file.application !== SCOPE_FILE_APPLICATION) return refuse("the file was not exported from this application.");
  if (!isExportTime(file.exported_at)) return refuse("the time the file was exported is not valid.");
  if (typeof file.checksum !== "string" || !SCOPE_FILE_CHECKSUM_FORM.test(file.checksum)) {
    return refuse("the file has no valid checksum.");
  }
  if (!Array.isArray(file.scope) || file.scope.length > SCOPE_FILE_MAX_ENTRIES) {
    return refuse("the list of Security NFRs in the file is not valid.");
  }
  const named = new Set();
  for (let i = 0; i < file.scope.length; i += 1) {
    const entry = file.scope[i];
    if (!isScopeEntry(entry)) {
      return refuse("entry " + (i + 1) + " of the file is not a Security NFR as this application exports one.");
    }
    if (named.has(entry.key)) {
      return refuse("entry " + (i + 1) + " of the file names a Security NFR the file has already named.");
    }
    named.add(entry.key);
  }
  if (scopeFileChecksum(file) !== file.checksum) return refuse("the file has been changed since it was exported.");
  const catalog = new Set(keys);
  let strangers = 0;
  for (const key of named) if (!catalog.has(key)) strangers += 1;
  if (strangers === 1) return refuse("1 Security NFR in the file is not in the catalog." + SCOPE_FILE_NOT_IN_CATALOG_TAIL);
  if (strangers > 1) {
    return refuse(strangers + " Security NFRs in the file are not in the catalog." + SCOPE_FILE_NOT_IN_CATALOG_TAIL);
  }
  const scope = new Set(file.scope.filter((entry) => entry.in_scope).map((entry) => entry.key));
  let unlisted = 0;
  for (const key of catalog) if (!named.has(key)) unlisted += 1;
  return { ok: true, scope, unlisted };
}

// The reason a chosen file is refused before its text is read (the list of
// chosen files as the file chooser gives it), or "" when it may be read.
function scopeFileChoiceProblem(files) {
  if (files.length > 1) return "choose one file.";
  const file = files[0];
  if (!/\.json$/i.test(scopeFileText(file.name))) return "the file is not a .json file.";
  if (!(file.size > 0)) return "the file is empty.";
  if (file.size > SCOPE_FILE_MAX_BYTES) return "the file is larger than a scope file can be.";
  if (file.type && file.type !== "application/json") return "the file is not a JSON file.";
  return "";
}

// The status line after an accepted import: the new scope's count, and the
// catalog's NFRs that the file does not list.
function scopeImportedText(scope, keys, unlisted) {
  const count = scopeCountText(scope, keys);
  if (unlisted === 0) return "Scope imported: " + count + ".";
  if (unlisted === 1) {
    return "Scope imported: " + count + "; 1 Security NFR of the catalog is not in the file and is out of scope.";
  }
  return "Scope imported: " + count + "; " + unlisted +
    " Security NFRs of the catalog are not in the file and are out of scope.";
}

// The export: the file's text and name for the catalog `items`, the scope
// and the time `now`, checked by reading it back as an import would; else
// { ok: false, reason }.
function exportScopeFile(items, scope, keys, now) {
  const exportedAt = now.toISOString();
  const text = scopeFileTextOf(scopeFileOf(scopeFileEntries(items, scope), exportedAt));
  const check = readScopeFile(text, keys);
  if (!check.ok) return check;
  return { ok: true, text, name: scopeFileName(exportedAt) };
}
