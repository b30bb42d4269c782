// The Jira JSON Connector: a connection and query form whose values (never
// the token) stay in local storage, snapshots read through the server, and
// every loaded snapshot or local file kept as a stored JSON document.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const textFields = ["baseUrl", "email", "token", "projectKey", "issueKey", "jql", "maxResults", "fileName"];
  const status = $("status");
  const output = $("output");
  const boxes = () => Array.from(document.querySelectorAll('input[name="jiraField"]'));

  const show = (value) => { output.textContent = JiraPage.pretty(value); };

  // Written whole: what another page added (a preset, a report JQL) goes.
  function saveConnection() {
    JiraPage.writeConnection({
      base_url: $("baseUrl").value.trim(),
      email: $("email").value.trim(),
      project_key: $("projectKey").value.trim(),
      issue_key: $("issueKey").value.trim(),
      jql: $("jql").value.trim(),
      fields: boxes().filter((b) => b.checked).map((b) => b.value),
      include_children: $("includeChildren").checked,
      include_linked: $("includeLinked").checked,
      max_results: $("maxResults").value,
      file_name: $("fileName").value.trim(),
    });
  }

  function restoreConnection() {
    const saved = JiraPage.readConnection();
    const members = { baseUrl: "base_url", email: "email", projectKey: "project_key", issueKey: "issue_key",
                      jql: "jql", maxResults: "max_results", fileName: "file_name" };
    for (const [id, member] of Object.entries(members)) {
      const value = saved[member];
      if ((typeof value === "string" || typeof value === "number") && String(value) !== "") $(id).value = String(value);
    }
    if (typeof saved.include_children === "boolean") $("includeChildren").checked = saved.include_children;
    if (typeof saved.include_linked === "boolean") $("includeLinked").checked = saved.include_linked;
    if (Array.isArray(saved.fields)) {
      for (const box of boxes()) box.checked = saved.fields.includes(box.value);
    }
  }

  function maxResults() {
    const text = $("maxResults").value.trim();
    const value = Number(text);
    return text === "" || !Number.isFinite(value) ? 50 : value;
  }

  const connectionPayload = () => ({
    base_url: $("baseUrl").value.trim(),
    email: $("email").value.trim(),
    api_token: $("token").value,
  });

  const snapshotPayload = () => ({
    ...connectionPayload(),
    project_key: $("projectKey").value.trim(),
    issue_key: $("issueKey").value.trim(),
    jql: $("jql").value.trim(),
    fields: boxes().filter((b) => b.checked).map((b) => b.value),
    max_results: maxResults(),
    include_children: $("includeChildren").checked,
    include_linked: $("includeLinked").checked,
  });

  // " Saved to SQLite #N." or " SQLite save failed: ...".
  async function saveNote(name, source, content) {
    try {
      const saved = await JiraPage.saveStoredJSON(name, source, content);
      return " Saved to SQLite #" + saved.id + ".";
    } catch (e) {
      return " SQLite save failed: " + e.message;
    }
  }

  function setAllFields(checked) {
    for (const box of boxes()) box.checked = checked;
    saveConnection();
    VeskPage.setStatus(status, checked ? "All Jira fields selected." : "All Jira fields cleared.");
  }

  async function testAuth() {
    saveConnection();
    VeskPage.setStatus(status, "Testing Jira authentication...");
    try {
      const answer = await JiraPage.postJSON("/jira/json/test-auth", connectionPayload());
      show(answer);
      const user = JiraPage.isPlainObject(answer.user) ? answer.user : {};
      const who = user.displayName || user.emailAddress || user.accountId;
      VeskPage.setStatus(status, "Authentication succeeded" + (who ? ": " + who : "."));
    } catch (e) {
      VeskPage.setStatus(status, "Authentication failed: " + e.message);
      show({});
    }
  }

  async function loadSnapshot() {
    saveConnection();
    VeskPage.setStatus(status, "Loading Jira data...");
    let snapshot;
    try {
      snapshot = await JiraPage.postJSON("/jira/json/data", snapshotPayload());
    } catch (e) {
      VeskPage.setStatus(status, "Load failed: " + e.message);
      show({});
      return;
    }
    show(snapshot);
    VeskPage.setStatus(status, "Loaded JSON snapshot." + (await saveNote(JiraPage.storedJSONName("jira_snapshot"), "jira-json", snapshot)));
  }

  async function exportSnapshot() {
    saveConnection();
    VeskPage.setStatus(status, "Exporting static JSON...");
    try {
      const answer = await JiraPage.postJSON("/jira/json/export", { ...snapshotPayload(), file_name: $("fileName").value.trim() });
      if (answer.snapshot !== undefined) show(answer.snapshot);
      VeskPage.setStatus(status, "Exported to " + answer.path + " (" + answer.bytes + " bytes).");
    } catch (e) {
      VeskPage.setStatus(status, "Export failed: " + e.message);
    }
  }

  async function loadLocalFile() {
    const chooser = $("localFile");
    const file = chooser.files && chooser.files[0];
    if (!file) return;
    VeskPage.setStatus(status, "Loading local JSON file...");
    try {
      let text;
      try {
        text = await file.text();
      } catch (e) {
        show({});
        VeskPage.setStatus(status, "Failed to read local file.");
        return;
      }
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        show({});
        VeskPage.setStatus(status, "Local file is not valid JSON: " + e.message);
        return;
      }
      show(value);
      VeskPage.setStatus(status, "Loaded local JSON file: " + file.name + "." + (await saveNote(file.name, "local-json-file", value)));
    } finally {
      chooser.value = "";
    }
  }

  restoreConnection();
  for (const id of textFields) $(id).addEventListener("input", saveConnection);
  for (const box of [...boxes(), $("includeChildren"), $("includeLinked")]) box.addEventListener("change", saveConnection);
  $("selectAllFieldsBtn").addEventListener("click", () => setAllFields(true));
  $("clearAllFieldsBtn").addEventListener("click", () => setAllFields(false));
  $("testAuthBtn").addEventListener("click", testAuth);
  $("loadBtn").addEventListener("click", loadSnapshot);
  $("exportBtn").addEventListener("click", exportSnapshot);
  $("localLoadBtn").addEventListener("click", () => { saveConnection(); $("localFile").click(); });
  $("localFile").addEventListener("change", loadLocalFile);
})();
