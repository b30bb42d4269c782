// The exceptions workbook page: the second download carries the exercise
// stored in this tab, and the descriptions of its partial exceptions in a
// form sent with it; the counts come from the catalogs.
/* global descriptionsToSend, storedDescriptions, storedExercise, partialFromAddress, els, exerciseOf, scopeLine, WORKBOOK_DOWNLOAD_PATH */
"use strict";

const KEY_MAX_BYTES = 256;
const NO_EXERCISE_TEXT = "No scope or exceptions are set on the Exceptions page in this browser tab. " +
  "The workbook above is the same one with nothing selected in it: no scope and no exceptions.";
// Unicode white space, as the download's key rule reads it.
const EDGE_SPACE = /^[\t-\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]|[\t-\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]$/;
const CONTROL = /[\u0000-\u001F\u007F-\u009F]/;

// Whether the download takes `key` in a field name; a key it refuses would
// fail the whole download, so its description stays behind instead.
function sendableKey(key) {
  if (typeof key !== "string" || !key.isWellFormed()) return false;
  const bytes = new TextEncoder().encode(key).length;
  return bytes >= 1 && bytes <= KEY_MAX_BYTES && !EDGE_SPACE.test(key) && !CONTROL.test(key);
}

// The (key, text) pairs the form carries for `partial`.
function sendableDescriptions(partial) {
  return descriptionsToSend(storedDescriptions(), partial).filter(([key]) => sendableKey(key));
}

// A hidden form, built with DOM calls so that a key is only ever a field
// name; a text area keeps the text's line breaks, which the browser sends
// as CR LF.
function postDescriptions(address, pairs) {
  const form = VeskPage.el("form", { method: "post", action: address, hidden: true });
  for (const [key, text] of pairs) {
    const field = document.createElement("textarea");
    field.name = "description." + key;
    field.value = text;
    form.append(field);
  }
  document.body.append(form);
  form.submit();
  form.remove();
}

function onSessionDownload(event) {
  const stored = storedExercise();
  if (stored === "") return;
  const pairs = sendableDescriptions(partialFromAddress(stored));
  if (pairs.length === 0) return;
  event.preventDefault();
  postDescriptions(els.sessionDownload.href, pairs);
}

function sessionCountsText(items, stored) {
  const exercise = exerciseOf(items, stored);
  const exceptions = exercise.selected.size;
  let text = scopeLine(exercise.scope, items) + " | " + exceptions + (exceptions === 1 ? " exception" : " exceptions");
  if (exercise.partial.size > 0) {
    text += " (" + exercise.partial.size + " partial, " + sendableDescriptions(exercise.partial).length + " described)";
  }
  return text + ", as set on the Exceptions page in this browser tab";
}

async function showCounts(stored) {
  let items;
  let requirements;
  try {
    [items, requirements] = await Promise.all([
      VeskPage.getJSON("/security-nfrs/data"),
      VeskPage.getJSON("/requirements/data?slim=1"),
    ]);
    if (!Array.isArray(items) || !Array.isArray(requirements)) throw new Error("not a list");
  } catch (e) {
    els.counts.textContent = "";
    return;
  }
  els.counts.textContent = items.length + " Security NFRs, " + requirements.length + " NIST requirements";
  if (stored !== "") els.sessionCounts.textContent = sessionCountsText(items, stored);
}

function start() {
  const stored = storedExercise();
  if (stored !== "") {
    els.sessionDownload.href = WORKBOOK_DOWNLOAD_PATH + "?" + stored;
    els.sessionDownload.hidden = false;
  } else {
    els.sessionCounts.textContent = NO_EXERCISE_TEXT;
  }
  els.sessionDownload.addEventListener("click", onSessionDownload);
  showCounts(stored);
}

start();
