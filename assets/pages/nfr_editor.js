// The Security NFR editor: a searchable list with one-click weights, the
// form of the selected NFR, and the catalog's import, export and deletion.
// Catalog texts reach the page only as text nodes and attribute values.
"use strict";

(() => {
  const { el, getJSON, request, sendJSON, requestBlob, attachmentName, download } = VeskPage;

  // The server writes the weight range and the default into the page.
  const mainData = document.querySelector("main").dataset;
  const WEIGHT_MIN = Number(mainData.weightMin);
  const WEIGHT_MAX = Number(mainData.weightMax);
  const WEIGHT_DEFAULT = Number(mainData.weightDefault);

  const FIRST_MESSAGE = "Changes are saved to the database. Export JSON to keep a copy of the catalog.";
  // A 500 with this beginning means the import's transaction was undone.
  const ROLLED_BACK = "import failed and was rolled back: ";

  const byId = (id) => document.getElementById(id);
  const ui = {
    search: byId("searchInput"),
    reload: byId("reloadBtn"),
    importBtn: byId("importBtn"),
    importInput: byId("importInput"),
    exportBtn: byId("exportBtn"),
    listStatus: byId("listStatus"),
    rows: byId("rows"),
    saveStatus: byId("saveStatus"),
    form: byId("editorForm"),
    message: byId("formMessage"),
    deleteBtn: byId("deleteBtn"),
    fields: {
      key: byId("nfrKey"),
      id: byId("nfrID"),
      summary: byId("nfrSummary"),
      issue_type: byId("nfrIssueType"),
      domain: byId("nfrDomain"),
      nist_mapping: byId("nfrNISTMapping"),
      weight: byId("nfrWeight"),
      description: byId("nfrDescription"),
      additional_details: byId("nfrAdditionalDetails"),
      implementation: byId("nfrImplementation"),
    },
  };
  const TEXT_FIELDS = ["id", "summary", "issue_type", "description", "nist_mapping", "additional_details", "implementation", "domain"];

  // The key the address asks for, taken at the first load that succeeds.
  let pendingKey = (new URLSearchParams(window.location.search).get("key") || "").trim() || null;

  const state = {
    all: [],
    byKey: new Map(),
    shown: [],
    selected: null,
    formKey: null,
  };
  // Keys whose weight is being saved; a reload keeps the mark.
  const saving = new Set();
  // One list line per key, made once and reused by every redraw.
  const lines = new Map();
  let activeLine = null;
  let loadSeq = 0;
  // Whether a catalog has been drawn since the page opened.
  let loaded = false;

  const text = (value) => (value === undefined || value === null ? "" : String(value));

  function showMessage(message, look) {
    ui.message.textContent = message;
    ui.message.className = "note " + look;
  }

  // ---- rows ----

  function weightTitle(weight) {
    let title = "Weight " + weight + " of " + WEIGHT_MAX;
    if (weight === WEIGHT_MIN) title += " (lowest)";
    else if (weight === WEIGHT_MAX) title += " (highest)";
    return title;
  }

  function showWeight(line, weight) {
    line.buttons.forEach((button, i) => {
      button.setAttribute("aria-pressed", WEIGHT_MIN + i === Number(weight) ? "true" : "false");
    });
  }

  function lineFor(n) {
    let line = lines.get(n.key);
    if (line) return line;
    const key = n.key;
    const buttons = [];
    for (let weight = WEIGHT_MIN; weight <= WEIGHT_MAX; weight++) {
      buttons.push(
        el("button", {
          type: "button",
          class: "weight",
          title: weightTitle(weight),
          "aria-pressed": "false",
          text: weight,
          onclick: () => setWeight(key, weight),
        }),
      );
    }
    const group = el("div", { class: "weights", role: "group", "aria-label": "Weight of key " + text(key) }, buttons);
    const summary = text(n.summary) || "Untitled";
    const domain = text(n.domain) || "No domain";
    const row = el(
      "button",
      { type: "button", class: "row", onclick: () => select(key) },
      el("strong", { title: summary, text: summary }),
      el("span", { class: "meta", title: domain, text: domain }),
    );
    const keyText = "Key " + text(key);
    const node = el("div", { class: "row-line" }, row, group, el("span", { class: "row-key", title: keyText, text: keyText }));
    line = { node, row, group, buttons };
    showWeight(line, n.weight);
    group.classList.toggle("saving", saving.has(key));
    lines.set(key, line);
    // A line first drawn while selected (scrolled to, or made again) shows it.
    if (key === state.selected) {
      if (activeLine) activeLine.row.classList.remove("active");
      row.classList.add("active");
      activeLine = line;
    }
    return line;
  }

  function markActive() {
    const line = state.selected === null ? null : lines.get(state.selected) || null;
    if (line === activeLine) return;
    if (activeLine) activeLine.row.classList.remove("active");
    if (line) line.row.classList.add("active");
    activeLine = line;
  }

  // Only the lines in view are in the page; a catalog of thousands redraws in a frame.
  const list = new WindowedList({ body: ui.rows, draw: (n) => lineFor(n).node });

  function drawRows() {
    list.setItems(state.shown);
    if (state.shown.length === 0) {
      const why =
        state.all.length > 0
          ? "No security NFRs match the current search."
          : "No Security NFRs are loaded. Use Import JSON to load the Security NFR file (security_nfrs.json).";
      ui.rows.replaceChildren(el("p", { class: "empty", text: why }));
    }
    markActive();
  }

  // ---- search, selection and form ----

  function applySearch() {
    const term = ui.search.value.trim().toUpperCase();
    state.shown =
      term === ""
        ? state.all.slice()
        : state.all.filter(
            (n) =>
              text(n.key).toUpperCase().includes(term) ||
              text(n.id).toUpperCase().includes(term) ||
              text(n.summary).toUpperCase().includes(term) ||
              text(n.domain).toUpperCase().includes(term),
          );
    if (state.selected === null || !state.shown.some((n) => n.key === state.selected)) {
      state.selected = state.shown.length ? state.shown[0].key : null;
    }
    drawRows();
    fillForm();
    ui.listStatus.textContent = "Showing " + state.shown.length + " security NFRs";
  }

  function fillForm() {
    const n = state.selected === null ? undefined : state.byKey.get(state.selected);
    const f = ui.fields;
    if (!n) {
      state.formKey = null;
      f.key.value = "";
      for (const name of TEXT_FIELDS) f[name].value = "";
      f.weight.value = String(WEIGHT_DEFAULT);
      ui.saveStatus.textContent = "Select an NFR";
      return;
    }
    state.formKey = n.key;
    f.key.value = text(n.key);
    for (const name of TEXT_FIELDS) f[name].value = text(n[name]);
    f.weight.value = String(n.weight);
    ui.saveStatus.textContent = "Editing key " + text(n.key);
  }

  function select(key) {
    state.selected = key;
    markActive();
    fillForm();
  }

  // ---- loading ----

  // Loads the catalog; of overlapping loads only the last one is drawn.
  // Resolves true when this load drew the catalog. `replaced`: the catalog
  // the page holds is known to be gone (an import replaced it), so a failed
  // load must not leave it on show to be saved back.
  async function load(replaced = false) {
    const seq = ++loadSeq;
    ui.listStatus.textContent = "Loading...";
    showMessage(FIRST_MESSAGE, "warn");
    let nfrs;
    try {
      nfrs = await getJSON("/security-nfrs/data");
    } catch (error) {
      if (seq !== loadSeq) return false;
      ui.listStatus.textContent = "Load failed";
      // A reload that fails keeps the list and the form as they were: the
      // user's unsaved edit is worth more than a fresh copy.
      if (replaced || !loaded) {
        state.all = [];
        state.byKey = new Map();
        state.shown = [];
        state.selected = null;
        lines.clear();
        activeLine = null;
        list.setItems([]);
        ui.rows.replaceChildren(el("p", { class: "empty error", text: "The SQLite security NFR database could not be loaded." }));
        fillForm();
      }
      showMessage("Failed to load security NFRs: " + error.message, "error");
      return false;
    }
    if (seq !== loadSeq) return false;
    loaded = true;
    state.all = Array.isArray(nfrs) ? nfrs : [];
    state.byKey = new Map(state.all.map((n) => [n.key, n]));
    lines.clear();
    activeLine = null;

    let found = null;
    if (pendingKey !== null) {
      const wanted = pendingKey;
      pendingKey = null;
      found = state.all.find((n) => text(n.key).trim() === wanted) || null;
      if (found) state.selected = found.key;
      else showMessage("Security NFR key " + wanted + " is not in the database; showing the full list instead.", "error");
    }
    applySearch();
    if (found) list.centre(state.shown.indexOf(found));
    return true;
  }

  // ---- weights ----

  async function setWeight(key, weight) {
    const n = state.byKey.get(key);
    if (!n || Number(n.weight) === weight || saving.has(key)) return;
    saving.add(key);
    const before = lines.get(key);
    if (before) {
      before.group.classList.add("saving");
      showWeight(before, weight);
    }
    try {
      const { body } = await sendJSON("PUT", "/security-nfrs/" + encodeURIComponent(key) + "/weight", { weight });
      const stored = Number.isInteger(body.weight) ? body.weight : weight;
      const current = state.byKey.get(key);
      if (current) current.weight = stored;
      const line = lines.get(key);
      if (line) showWeight(line, stored);
      if (state.formKey === key) ui.fields.weight.value = String(stored);
      showMessage("Weight of key " + key + " set to " + stored + ".", "ok");
    } catch (error) {
      const current = state.byKey.get(key);
      const line = lines.get(key);
      if (line && current) showWeight(line, current.weight);
      showMessage("Weight of key " + key + " was not changed: " + error.message, "error");
    } finally {
      saving.delete(key);
      const line = lines.get(key);
      if (line) line.group.classList.remove("saving");
    }
  }

  // ---- save, delete ----

  async function save(event) {
    event.preventDefault();
    const key = state.selected;
    if (key === null || !state.byKey.has(key)) return;
    const body = {};
    for (const name of TEXT_FIELDS) body[name] = ui.fields[name].value.trim();
    body.weight = Number(ui.fields.weight.value);
    showMessage("Saving to SQLite...", "warn");
    try {
      const { body: stored } = await sendJSON("PUT", "/security-nfrs/" + encodeURIComponent(key), body);
      const at = state.all.findIndex((n) => n.key === stored.key);
      if (at >= 0) {
        state.all[at] = stored;
        state.byKey.set(stored.key, stored);
        lines.delete(stored.key);
      }
      showMessage("Saved key " + text(stored.key) + " to SQLite.", "ok");
      applySearch();
    } catch (error) {
      showMessage("Save failed: " + error.message, "error");
    }
  }

  async function remove() {
    const key = state.selected;
    if (key === null) return;
    if (!window.confirm("Delete key " + key + " from the Security NFR catalog?")) return;
    showMessage("Deleting security NFR...", "warn");
    try {
      await request("/security-nfrs/" + encodeURIComponent(key), { method: "DELETE" });
      state.all = state.all.filter((n) => n.key !== key);
      state.byKey.delete(key);
      lines.delete(key);
      activeLine = null;
      state.selected = null;
      showMessage("Deleted key " + key + ".", "ok");
      applySearch();
    } catch (error) {
      showMessage("Delete failed: " + error.message, "error");
    }
  }

  // ---- import, export ----

  function linkSummary(links) {
    if (!links || typeof links !== "object") return "";
    let out =
      " Linked to the requirements again: " +
      links.matched +
      " requirement references matched, " +
      links.unmatched +
      " not in the requirement catalog";
    if (links.unmapped) out += ", " + links.unmapped + " NFRs name no requirement";
    return out + ".";
  }

  // A failure the server answered before anything was replaced.
  function changedNothing(error) {
    if (error.status === 400 || error.status === 413 || error.status === 0) return true;
    return error.status === 500 && error.message.startsWith(ROLLED_BACK);
  }

  async function importFile(file) {
    const name = file.name;
    const question =
      'Replace the whole Security NFR catalog with "' +
      name +
      '"? NFRs that are not in the file are deleted; weights the file does not give are kept. Export JSON first to keep a copy.';
    if (!window.confirm(question)) return;
    ui.importBtn.disabled = true;
    showMessage("Importing " + name + "...", "warn");
    try {
      const form = new FormData();
      form.append("file", file, name);
      let answer;
      try {
        ({ body: answer } = await request("/security-nfrs/import", { method: "POST", body: form }));
      } catch (error) {
        if (changedNothing(error)) {
          showMessage("Import failed; nothing was changed: " + error.message, "error");
          return;
        }
        state.selected = null;
        await load(true);
        showMessage("Import failed; the catalog may have been replaced: " + error.message, "error");
        return;
      }
      state.selected = null;
      await load(true);
      showMessage(
        "Imported " + answer.imported + " Security NFRs from " + name + " (" + answer.added + " new, " + answer.removed +
          " removed)." + linkSummary(answer.links),
        "ok",
      );
    } finally {
      ui.importBtn.disabled = false;
    }
  }

  async function exportCatalog() {
    ui.exportBtn.disabled = true;
    showMessage("Exporting the Security NFR catalog...", "warn");
    try {
      const { blob, response } = await requestBlob("/security-nfrs/export/json");
      const name = attachmentName(response.headers.get("Content-Disposition"), "security_nfrs.json");
      download(blob, name);
      showMessage("Exported " + (response.headers.get("X-Record-Count") || "0") + " Security NFRs to " + name + ".", "ok");
    } catch (error) {
      showMessage("Export failed: " + error.message, "error");
    } finally {
      ui.exportBtn.disabled = false;
    }
  }

  ui.search.addEventListener("input", applySearch);
  ui.reload.addEventListener("click", () => load());
  ui.form.addEventListener("submit", save);
  ui.deleteBtn.addEventListener("click", remove);
  ui.exportBtn.addEventListener("click", exportCatalog);
  ui.importBtn.addEventListener("click", () => ui.importInput.click());
  ui.importInput.addEventListener("change", () => {
    const file = ui.importInput.files && ui.importInput.files[0];
    ui.importInput.value = "";
    if (file) importFile(file);
  });

  fillForm();
  load();
})();
