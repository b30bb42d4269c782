// The Jira Reports page: a preset or a JQL run through the server, drawn as
// rows and four tiles, each run kept as a stored JSON document. It shares
// the saved connection with the connector page and keeps that page's
// members when it writes its own.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const maxRows = 200;
  const status = $("status");
  const preset = $("preset");
  const storedSelect = $("storedJSONSelect");
  const loadStoredBtn = $("loadStoredJSONBtn");
  let presets = [];


  function saveConnection() {
    const saved = JiraPage.readConnection();
    saved.base_url = $("baseUrl").value.trim();
    saved.email = $("email").value.trim();
    saved.project_key = $("projectKey").value.trim();
    saved.max_results = $("maxResults").value;
    // Before the presets arrive there is no choice to record; keep the saved one.
    if (preset.options.length > 0) saved.preset_id = preset.value;
    saved.report_jql = $("jql").value.trim();
    delete saved.api_token;
    JiraPage.writeConnection(saved);
  }

  function restoreConnection() {
    const saved = JiraPage.readConnection();
    const members = { baseUrl: "base_url", email: "email", projectKey: "project_key", maxResults: "max_results" };
    for (const [id, member] of Object.entries(members)) {
      const value = saved[member];
      if ((typeof value === "string" || typeof value === "number") && String(value) !== "") $(id).value = String(value);
    }
    const jql = typeof saved.report_jql === "string" && saved.report_jql !== "" ? saved.report_jql : saved.jql;
    if (typeof jql === "string" && jql !== "") $("jql").value = jql;
    return saved;
  }

  function cellText(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function noteRow(text) {
    return '<tr><td colspan="8" class="empty">' + VeskPage.escapeHTML(text) + "</td></tr>";
  }

  // The cells go through the page's HTML escaping: Jira's texts never become markup.
  function drawRows(items) {
    const body = $("rows");
    if (!Array.isArray(items) || items.length === 0) {
      body.innerHTML = noteRow("No rows returned.");
      return;
    }
    const e = (v) => VeskPage.escapeHTML(cellText(v));
    body.innerHTML = items.slice(0, maxRows).map((item) => {
      const it = JiraPage.isPlainObject(item) ? item : {};
      return "<tr><td>" + e(it.key) + "</td><td>" + e(it.summary) + "</td><td>" + e(it.status) + "</td><td>" +
        e(it.status_category) + "</td><td>" + e(it.priority) + "</td><td>" + e(it.assignee || "Unassigned") +
        "</td><td>" + e(it.issue_type) + "</td><td>" + e(it.updated) + "</td></tr>";
    }).join("");
  }

  function drawTiles(summary) {
    const s = JiraPage.isPlainObject(summary) ? summary : {};
    const figure = (v) => (v === undefined || v === null ? "0" : String(v));
    $("kpiTotal").textContent = figure(s.total);
    $("kpiTodo").textContent = figure(s.todo);
    $("kpiInProgress").textContent = figure(s.in_progress);
    $("kpiDone").textContent = figure(s.done);
  }

  const showRaw = (value) => { $("raw").textContent = JiraPage.pretty(value); };

  function showPresetDescription() {
    const chosen = presets.find((p) => p.id === preset.value) || presets[0];
    if (chosen) VeskPage.setStatus(status, chosen.description || "");
  }

  async function loadPresets(savedId) {
    try {
      const answer = await JiraPage.readAnswer("/jira/reports/presets", { headers: { Accept: "application/json" } });
      presets = Array.isArray(answer.items) ? answer.items : [];
      preset.replaceChildren(...presets.map((p) => VeskPage.el("option", { value: p.id, text: p.name })));
      if (presets.some((p) => p.id === savedId)) preset.value = savedId;
      showPresetDescription();
    } catch (e) {
      VeskPage.setStatus(status, "Failed to load presets: " + e.message);
    }
  }

  function singleOption(text) {
    storedSelect.replaceChildren(VeskPage.el("option", { value: "", text }));
    loadStoredBtn.disabled = true;
  }

  async function loadStoredJSONOptions(chooseId) {
    const answer = await JiraPage.readAnswer("/stored-json", { headers: { Accept: "application/json" } });
    const items = Array.isArray(answer.items) ? answer.items : [];
    if (items.length === 0) {
      singleOption("No stored JSON documents");
      return;
    }
    storedSelect.replaceChildren(...items.map((doc) =>
      VeskPage.el("option", { value: String(doc.id), text: JiraPage.storedOptionText(doc) })));
    loadStoredBtn.disabled = false;
    if (chooseId !== undefined && chooseId !== null) storedSelect.value = String(chooseId);
  }

  function maxResults() {
    const text = $("maxResults").value.trim();
    const value = Number(text);
    return text === "" || !Number.isFinite(value) ? 100 : value;
  }

  async function runReport() {
    saveConnection();
    VeskPage.setStatus(status, "Running report...");
    let answer;
    try {
      answer = await JiraPage.postJSON("/jira/reports/data", {
        base_url: $("baseUrl").value.trim(),
        email: $("email").value.trim(),
        api_token: $("token").value,
        project_key: $("projectKey").value.trim(),
        preset_id: preset.value,
        jql: $("jql").value.trim(),
        max_results: maxResults(),
      });
    } catch (e) {
      VeskPage.setStatus(status, "Report failed: " + e.message);
      $("rows").replaceChildren();
      drawTiles({});
      showRaw({});
      return;
    }
    drawRows(answer.items);
    drawTiles(answer.summary);
    showRaw(answer);
    let note;
    try {
      const saved = await JiraPage.saveStoredJSON(JiraPage.storedJSONName("jira_report"), "jira-report", answer);
      await loadStoredJSONOptions(saved.id);
      note = " Saved to SQLite #" + saved.id + ".";
    } catch (e) {
      note = " SQLite save failed: " + e.message;
    }
    VeskPage.setStatus(status, "Report completed." + note);
  }

  async function loadStored() {
    const id = storedSelect.value;
    if (!id) {
      VeskPage.setStatus(status, "No stored JSON document selected.");
      return;
    }
    VeskPage.setStatus(status, "Loading stored JSON document...");
    try {
      const doc = await JiraPage.readAnswer("/stored-json/" + encodeURIComponent(id), { headers: { Accept: "application/json" } });
      const content = doc.content === undefined ? {} : doc.content;
      showRaw(content);
      if (JiraPage.isPlainObject(content) && Array.isArray(content.items)) {
        drawRows(content.items);
        drawTiles(JiraPage.isPlainObject(content.summary) ? content.summary : { total: content.items.length });
      } else {
        $("rows").innerHTML = noteRow("Stored JSON loaded in raw output.");
        drawTiles({});
      }
      VeskPage.setStatus(status, "Loaded stored JSON: " + JiraPage.storedLabel(doc, id) + ".");
    } catch (e) {
      VeskPage.setStatus(status, "Failed to load stored JSON: " + e.message);
    }
  }

  const saved = restoreConnection();
  for (const id of ["baseUrl", "email", "token", "projectKey", "maxResults", "jql"]) $(id).addEventListener("input", saveConnection);
  preset.addEventListener("change", () => { saveConnection(); showPresetDescription(); });
  $("runBtn").addEventListener("click", runReport);
  loadStoredBtn.addEventListener("click", loadStored);
  loadPresets(typeof saved.preset_id === "string" ? saved.preset_id : "");
  loadStoredJSONOptions().catch((e) => {
    singleOption("Stored JSON unavailable");
    VeskPage.setStatus(status, "Failed to load stored JSON list: " + e.message);
  });
})();
