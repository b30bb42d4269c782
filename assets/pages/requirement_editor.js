// The requirement editor: the whole catalog in a list searched in the page,
// one requirement in a form that saves it back, its deletion, and the
// catalog file's import and export.
"use strict";
(() => {
  const { el, getJSON, request, sendJSON, requestBlob, attachmentName, download } = VeskPage;
  const { familyName, shownType, appendixFields, valueText } = VeskRequirements;

  const $ = (id) => document.getElementById(id);
  const searchInput = $("searchInput");
  const listStatus = $("listStatus");
  const rowsBox = $("rows");
  const saveStatus = $("saveStatus");
  const form = $("editorForm");
  const message = $("formMessage");
  const appendixBox = $("appendixRows");
  const importBtn = $("importBtn");
  const importInput = $("importInput");
  const exportBtn = $("exportBtn");
  const saveBtn = $("saveBtn");
  const fields = {
    sourceKey: $("sourceKey"),
    id: $("requirementId"),
    family: $("requirementFamily"),
    type: $("requirementType"),
    name: $("requirementName"),
    threats: $("requirementThreats"),
    justification: $("requirementJustification"),
    requirements: $("requirementText"),
    discussion: $("requirementDiscussion"),
  };
  const baselineFields = { Low: $("baselineLow"), Moderate: $("baselineModerate"), High: $("baselineHigh"), Privacy: $("baselinePrivacy") };
  const ciaFields = { confidentiality: $("ciaC"), integrity: $("ciaI"), availability: $("ciaA") };

  const FIRST_MESSAGE = message.textContent;
  const IMPORT_ROLLED_BACK = "import failed and was rolled back: ";

  const state = { all: [], matches: [], selected: "" };
  // Only the answer to the latest list request is used.
  let listRequest = 0;
  // Whether a catalog has been drawn since the page opened.
  let loaded = false;
  // The record the form was filled from and what each field showed, so that
  // a save sends back untouched fields as they were stored.
  let filled = null;
  // Each record's row, made once; a saved record is a new object and gets a new row.
  let rowOf = new WeakMap();
  // An appendix row's value as it was stored and as it was shown.
  const appendixOriginal = new WeakMap();

  const text = (value) => (value == null ? "" : String(value));
  const blank = (value) => text(value).trim() === "";
  const list = (value) => (Array.isArray(value) ? value : []);
  const joined = (items) => list(items).join(", ");
  const splitList = (value) => value.split(",").map((piece) => piece.trim()).filter((piece) => piece !== "");

  function say(textValue, tone) {
    message.textContent = textValue;
    message.classList.remove("warn", "error", "success");
    message.classList.add(tone);
  }

  function selectedRecord() {
    return state.all.find((r) => r.id === state.selected) || null;
  }

  // The upper-cased texts the search looks in, worked out once per record.
  const haystacks = new WeakMap();
  function haystack(r) {
    let hay = haystacks.get(r);
    if (hay === undefined) {
      hay = [text(r.id), text(r.name).toUpperCase(), shownType(r.type).toUpperCase(), text(r.family).toUpperCase(),
        familyName(r.family).toUpperCase()];
      haystacks.set(r, hay);
    }
    return hay;
  }

  // Filters the loaded catalog by the search field; `refill` fills the form
  // even when the selection stays, which discards unsaved edits.
  function applySearch(refill) {
    const query = searchInput.value.trim().toUpperCase();
    state.matches = query === "" ? state.all.slice() : state.all.filter((r) => haystack(r).some((t) => t.includes(query)));
    const before = state.selected;
    if (!state.matches.some((r) => r.id === state.selected)) state.selected = state.matches.length ? state.matches[0].id : "";
    drawRows();
    if (refill || state.selected !== before || filled === null || filled.record.id !== state.selected) fillForm(selectedRecord());
    listStatus.textContent = "Showing " + state.matches.length + " requirements";
  }

  function rowElement(r) {
    let row = rowOf.get(r);
    if (row) return row;
    const threats = list(r.threats);
    row = el("button", { type: "button", class: "row" },
      el("strong", { class: "row-id", text: r.id }),
      el("span", { class: "row-name" },
        el("strong", { text: blank(r.name) ? "Unnamed requirement" : r.name }),
        " (" + familyName(r.family) + " · " + shownType(r.type) + ")"),
      el("span", { class: "tags" }, threats.length ? threats.map((t) => el("span", { class: "tag", text: t }))
        : el("span", { class: "tag muted", text: "No threats" })));
    row.addEventListener("click", () => select(r.id));
    rowOf.set(r, row);
    return row;
  }

  function drawRows() {
    if (state.matches.length === 0) {
      rowList.setItems([]);
      rowsBox.replaceChildren(el("p", {
        class: "empty",
        text: state.all.length ? "No requirements match the current search."
          : "No requirements are loaded. Use Import JSON to load the NIST requirements file (nist_requirements.json).",
      }));
      return;
    }
    rowList.setItems(state.matches);
  }

  // Only the rows in view are in the page; a row keeps its element while the catalog stays loaded.
  const rowList = new WindowedList({
    body: rowsBox,
    draw: (r) => {
      const row = rowElement(r);
      row.classList.toggle("active", r.id === state.selected);
      return row;
    },
  });

  function select(id) {
    state.selected = id;
    for (const r of state.matches) rowOf.get(r)?.classList.toggle("active", r.id === id);
    fillForm(selectedRecord());
  }

  function appendixRow(name, value) {
    const nameInput = el("input", { type: "text", class: "appendix-name", placeholder: "Appendix field name" });
    const valueInput = el("textarea", { class: "appendix-value", rows: "3", placeholder: "Appendix field value" });
    nameInput.value = name;
    const row = el("div", { class: "appendix-row" }, nameInput, valueInput,
      el("button", { type: "button", class: "secondary danger", text: "Remove" }));
    if (value !== undefined) {
      valueInput.value = valueText(value);
      appendixOriginal.set(row, { value, shown: valueInput.value });
    }
    row.lastChild.addEventListener("click", () => {
      row.remove();
      if (appendixBox.children.length === 0) appendixBox.append(appendixRow("", undefined));
    });
    return row;
  }

  function fillForm(r) {
    if (!r) {
      filled = null;
      for (const field of [...Object.values(fields), ...Object.values(baselineFields)]) field.value = "";
      for (const box of Object.values(ciaFields)) box.checked = false;
      appendixBox.replaceChildren(appendixRow("", undefined));
      saveStatus.textContent = "Select a requirement";
      return;
    }
    const mapping = r.mapping_baselines || {};
    fields.id.value = text(r.id);
    fields.sourceKey.value = text(r.source_key);
    fields.family.value = familyName(r.family) + " (" + text(r.family) + ")";
    fields.type.value = text(r.type) || "Control";
    fields.name.value = text(r.name);
    fields.threats.value = joined(r.threats);
    for (const [name, field] of Object.entries(baselineFields)) field.value = joined(mapping[name]);
    for (const [name, box] of Object.entries(ciaFields)) box.checked = !blank(r[name]);
    fields.justification.value = text(r.justification);
    fields.requirements.value = text(r.requirements);
    fields.discussion.value = text(r.discussion);
    const appendix = appendixFields(r.appendix);
    appendixBox.replaceChildren(...(appendix.length ? appendix.map(([name, value]) => appendixRow(name, value))
      : [appendixRow("", undefined)]));
    filled = {
      record: r,
      shown: new Map([...Object.values(fields), ...Object.values(baselineFields)].map((field) => [field, field.value])),
    };
    saveStatus.textContent = "Editing " + r.id;
  }

  // The appendix of the form, null when no row is named, or the first name
  // that repeats an earlier one without regard to letter case.
  function appendixBody() {
    const out = Object.create(null);
    const names = new Set();
    let named = false;
    for (const row of appendixBox.querySelectorAll(".appendix-row")) {
      const name = row.querySelector(".appendix-name").value;
      if (name.trim() === "") continue;
      const folded = name.toLowerCase();
      if (names.has(folded)) return { duplicate: name };
      names.add(folded);
      named = true;
      const shown = row.querySelector(".appendix-value").value;
      const original = appendixOriginal.get(row);
      out[name] = original && original.shown === shown ? original.value : shown;
    }
    return { appendix: named ? out : null };
  }

  // Whether the user left `field` as the form showed it. Fields normalise
  // what they are given (a text area turns CR LF into LF), so an untouched
  // field sends the stored value rather than its own text.
  const untouched = (field) => filled.shown.get(field) === field.value;

  // A list: the stored one when untouched (an entry may hold a comma), else the field split at commas.
  function listBody(field, stored) {
    return untouched(field) ? list(stored).slice() : splitList(field.value);
  }

  function textBody(field, stored) {
    return (untouched(field) ? text(stored) : field.value).trim();
  }

  function saveBody(r, appendix) {
    const mapping = r.mapping_baselines || {};
    const mappingBody = {};
    for (const [name, field] of Object.entries(baselineFields)) mappingBody[name] = listBody(field, mapping[name]);
    return {
      source_key: textBody(fields.sourceKey, r.source_key),
      type: fields.type.value.trim(),
      name: textBody(fields.name, r.name),
      threats: listBody(fields.threats, r.threats),
      mapping_baselines: mappingBody,
      confidentiality: ciaFields.confidentiality.checked,
      integrity: ciaFields.integrity.checked,
      availability: ciaFields.availability.checked,
      justification: textBody(fields.justification, r.justification),
      requirements: textBody(fields.requirements, r.requirements),
      discussion: textBody(fields.discussion, r.discussion),
      appendix,
    };
  }

  async function save() {
    if (state.selected === "" || filled === null) return;
    const id = state.selected;
    const appendix = appendixBody();
    if (appendix.duplicate !== undefined) {
      say("Duplicate appendix key: " + appendix.duplicate, "error");
      return;
    }
    const body = saveBody(filled.record, appendix.appendix);
    say("Saving to SQLite...", "warn");
    saveBtn.disabled = true;
    try {
      const { body: stored } = await sendJSON("PUT", "/requirements/" + encodeURIComponent(id), body);
      const at = state.all.findIndex((r) => r.id === stored.id);
      if (at >= 0) state.all[at] = stored;
      say("Saved to SQLite for " + stored.id + ".", "success");
      applySearch(true);
    } catch (error) {
      say("Save failed: " + error.message, "error");
    } finally {
      saveBtn.disabled = false;
    }
  }

  // `replaced`: the catalog the page holds is known to be gone (an import
  // replaced it), so a failed load must not leave it on show to be saved back.
  async function load(replaced = false) {
    const current = ++listRequest;
    listStatus.textContent = "Loading...";
    say(FIRST_MESSAGE, "warn");
    let records;
    try {
      records = await getJSON("/requirements/data");
    } catch (error) {
      if (current !== listRequest) return;
      listStatus.textContent = "Load failed";
      // A reload that fails keeps the list and the form as they were: the
      // user's unsaved edit is worth more than a fresh copy.
      if (replaced || !loaded) {
        state.all = [];
        state.matches = [];
        state.selected = "";
        rowOf = new WeakMap();
        fillForm(null);
        rowList.setItems([]);
        rowsBox.replaceChildren(el("p", { class: "error", text: "The SQLite requirement database could not be loaded." }));
      }
      say("Failed to load requirements: " + error.message, "error");
      return;
    }
    if (current !== listRequest) return;
    loaded = true;
    state.all = list(records);
    rowOf = new WeakMap();
    applySearch(true);
  }

  function linkSummary(links) {
    if (!links || typeof links !== "object") return "";
    let out = " Security NFRs linked again: " + links.matched + " requirement references matched, " + links.unmatched +
      " not in the catalog";
    if (links.unmapped) out += ", " + links.unmapped + " NFRs name no requirement";
    return out + ".";
  }

  // Whether the server said that the catalog was left as it was.
  function unchangedAfter(error) {
    if (error.status === 400 || error.status === 413 || error.status === 0) return true;
    return error.status === 500 && error.message.startsWith(IMPORT_ROLLED_BACK);
  }

  async function importFile(file) {
    const confirmed = window.confirm("Replace the whole requirement catalog with \"" + file.name +
      "\"? Requirements that are not in the file are deleted. Export full data set on Utilities first to keep a full copy.");
    if (!confirmed) return;
    importBtn.disabled = true;
    say("Importing " + file.name + "...", "warn");
    const upload = new FormData();
    upload.append("file", file, file.name);
    try {
      const { body } = await request("/requirements/import", { method: "POST", body: upload });
      state.selected = "";
      await load(true);
      say("Imported " + body.imported + " requirements from " + file.name + " (" + body.added + " new, " + body.removed +
        " removed)." + linkSummary(body.links), "success");
    } catch (error) {
      if (unchangedAfter(error)) {
        say("Import failed; nothing was changed: " + error.message, "error");
      } else {
        state.selected = "";
        await load(true);
        say("Import failed; the catalog may have been replaced: " + error.message, "error");
      }
    } finally {
      importBtn.disabled = false;
    }
  }

  async function exportCatalog() {
    exportBtn.disabled = true;
    say("Exporting the requirement catalog...", "warn");
    try {
      const { blob, response } = await requestBlob("/requirements/export/json");
      const name = attachmentName(response.headers.get("Content-Disposition"), "nist_requirements.json");
      download(blob, name);
      say("Exported " + response.headers.get("X-Record-Count") + " requirements to " + name + ".", "success");
    } catch (error) {
      say("Export failed: " + error.message, "error");
    } finally {
      exportBtn.disabled = false;
    }
  }

  async function deleteSelected() {
    const id = state.selected;
    if (id === "") return;
    if (!window.confirm("Delete " + id + " from the requirement catalog?")) return;
    say("Deleting requirement...", "warn");
    try {
      await request("/requirements/" + encodeURIComponent(id), { method: "DELETE" });
      state.all = state.all.filter((r) => r.id !== id);
      state.selected = "";
      say("Deleted " + id + ".", "success");
      applySearch(true);
    } catch (error) {
      say("Delete failed: " + error.message, "error");
    }
  }

  searchInput.addEventListener("input", () => applySearch(false));
  $("reloadBtn").addEventListener("click", () => load());
  importBtn.addEventListener("click", () => importInput.click());
  importInput.addEventListener("change", () => {
    const file = importInput.files && importInput.files[0];
    // Cleared, so that choosing the same file again is a change too.
    importInput.value = "";
    if (file) importFile(file);
  });
  exportBtn.addEventListener("click", () => exportCatalog());
  $("deleteBtn").addEventListener("click", () => deleteSelected());
  $("addAppendixRowBtn").addEventListener("click", () => appendixBox.append(appendixRow("", undefined)));
  // Every appendix row has the same three controls; a screen reader tells
  // them apart by the row's number, kept in order as rows come and go.
  new MutationObserver(() => {
    appendixBox.querySelectorAll(".appendix-row").forEach((row, i) => {
      const n = " " + (i + 1);
      row.querySelector(".appendix-name").setAttribute("aria-label", "Appendix field" + n + " name");
      row.querySelector(".appendix-value").setAttribute("aria-label", "Appendix field" + n + " value");
      row.lastChild.setAttribute("aria-label", "Remove appendix field" + n);
    });
  }).observe(appendixBox, { childList: true });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });

  fillForm(null);
  load();
})();
