// The utilities page: the integrity check, the data-set import and the
// update status with its install, each reporting in its panel's status
// line. Every text from an answer is set as text, never as markup.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);

  const integrityBtn = $("integrityBtn");
  const integrityStatus = $("integrityStatus");
  const integrityReport = $("integrityReport");
  const importForm = $("importForm");
  const fileInput = $("fileInput");
  const importBtn = $("importBtn");
  const importStatus = $("status");
  const importReport = $("report");
  const updateStatus = $("updateStatus");
  const updateBtn = $("updateBtn");

  // Between the 202 of an install and the new program answering, the wait
  // looks at the status this often, for at most this long.
  const pollMs = 1500;
  const comeBackMs = 120000;

  // The version the update status offered for installation.
  let offered = "";

  // `kind` is "ok", "err" or nothing.
  function hideReport(node) {
    node.hidden = true;
    node.textContent = "";
  }

  function showReport(node, lines) {
    node.textContent = lines.join("\n");
    node.hidden = false;
  }

  // The answer's body as an object: what is not one (an unreadable body,
  // null, a bare value) reads as an empty object.
  async function call(url, options) {
    const { body } = await VeskPage.request(url, options);
    return body !== null && typeof body === "object" && !Array.isArray(body) ? body : {};
  }

  const list = (value) => (Array.isArray(value) ? value : []);
  const text = (value) => (value === undefined || value === null ? "" : String(value));

  // One leading "v" is not part of the version: "v1.0.1" and "1.0.1" are one release.
  const bareVersion = (value) => text(value).replace(/^v/, "");

  integrityBtn.addEventListener("click", async () => {
    hideReport(integrityReport);
    integrityBtn.disabled = true;
    VeskPage.setStatus(integrityStatus, "Running integrity check...");
    try {
      const answer = await call("/utilities/integrity-check", { headers: { Accept: "application/json" } });
      if (answer.ok === true) VeskPage.setStatus(integrityStatus, "Database is consistent.", "ok");
      else VeskPage.setStatus(integrityStatus, "Problems found — see details below.", "err");
      const lines = [...list(answer.integrity_check), ...list(answer.foreign_key_issues)].map(text);
      if (lines.length > 0) showReport(integrityReport, lines);
    } catch (error) {
      VeskPage.setStatus(integrityStatus, "Integrity check failed: " + error.message, "err");
    } finally {
      integrityBtn.disabled = false;
    }
  });

  importForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const file = fileInput.files && fileInput.files[0];
    if (!file) {
      VeskPage.setStatus(importStatus, "Choose a data set file to import.", "err");
      return;
    }
    if (!window.confirm("Overwrite this server's database with \"" + file.name + "\"? This cannot be undone.")) return;
    hideReport(importReport);
    importBtn.disabled = true;
    VeskPage.setStatus(importStatus, "Importing and overwriting database...");
    try {
      const form = new FormData();
      form.append("file", file, file.name);
      const answer = await call("/utilities/import", { method: "POST", body: form, headers: { Accept: "application/json" } });
      const tables = list(answer.tables);
      VeskPage.setStatus(importStatus,
        "Import complete: " + text(answer.total) + " rows written across " + tables.length + " tables.", "ok");
      showReport(importReport, tables.map((t) => {
        const entry = t !== null && typeof t === "object" ? t : {};
        return text(entry.rows).padStart(8, " ") + "  " + text(entry.table);
      }));
    } catch (error) {
      VeskPage.setStatus(importStatus, "Import failed: " + error.message + " (the database was left unchanged).", "err");
    } finally {
      importBtn.disabled = false;
    }
  });

  async function showUpdateStatus() {
    updateBtn.hidden = true;
    try {
      const answer = await call("/utilities/update", { headers: { Accept: "application/json" } });
      const head = "This is version " + text(answer.current) + ". ";
      if (answer.enabled === false) {
        VeskPage.setStatus(updateStatus, head + text(answer.reason));
      } else if (text(answer.error) !== "") {
        VeskPage.setStatus(updateStatus, head + "Could not check " + text(answer.server) + ": " + text(answer.error), "err");
      } else if (answer.available === true) {
        offered = text(answer.latest);
        VeskPage.setStatus(updateStatus, head + "Version " + offered + " is available.", "ok");
        updateBtn.textContent = "Install " + offered + " and restart";
        updateBtn.hidden = false;
      } else {
        VeskPage.setStatus(updateStatus, head + "It is up to date.");
      }
    } catch (error) {
      VeskPage.setStatus(updateStatus, "Update check failed: " + error.message, "err");
    }
  }

  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

  // Waits for the restarted program to answer as `version`; reloads the
  // page when it does. Until then a failed look is the server between the
  // old program and the new one, and is not an answer.
  async function waitForVersion(version) {
    const deadline = Date.now() + comeBackMs;
    while (Date.now() < deadline) {
      await sleep(pollMs);
      let answer;
      try {
        answer = await call("/utilities/update", { headers: { Accept: "application/json" } });
      } catch (error) {
        continue;
      }
      if (bareVersion(answer.current) === bareVersion(version)) {
        window.location.reload();
        return;
      }
    }
    VeskPage.setStatus(updateStatus, "veskapp did not come back as version " + version +
      " within two minutes. Check the window it runs in; the previous version is kept beside it as an .old file.", "err");
  }

  updateBtn.addEventListener("click", async () => {
    const version = offered;
    if (!window.confirm("Install version " + version +
      "? The database is backed up first, then veskapp restarts; this page reloads when it is back.")) return;
    updateBtn.disabled = true;
    VeskPage.setStatus(updateStatus, "Downloading and checking version " + version + "...");
    let answer;
    try {
      answer = await call("/utilities/update/install", {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify({ version }),
      });
    } catch (error) {
      VeskPage.setStatus(updateStatus, "Update failed: " + error.message, "err");
      updateBtn.disabled = false;
      return;
    }
    VeskPage.setStatus(updateStatus, "Installed. Database backup: " + text(answer.backup) + ". Restarting...", "ok");
    // The button stays disabled: this program is on its way out.
    await waitForVersion(text(answer.version) || version);
  });

  showUpdateStatus();
})();
