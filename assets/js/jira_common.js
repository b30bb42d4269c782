// What the two Jira pages and the JSON viewer share: the saved connection
// (never the token), the names the pages give stored documents, the save of
// a stored document and the text of a stored document's option.
"use strict";

const JiraPage = (() => {
  const connectionKey = "vesk_jira_connection";

  function isPlainObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  // The saved connection; blocked storage or an unreadable value reads as {}.
  function readConnection() {
    const text = VeskPage.storage.get(connectionKey);
    if (!text) return {};
    try {
      const value = JSON.parse(text);
      return isPlainObject(value) ? value : {};
    } catch (e) {
      return {};
    }
  }

  // Writes `connection` whole; a refused write is ignored. Callers build it
  // member by member, so no token can ride along.
  function writeConnection(connection) {
    VeskPage.storage.set(connectionKey, JSON.stringify(connection));
  }

  // "jira_snapshot_2025-03-07T10-11-12-345Z.json": the browser's UTC time.
  function storedJSONName(prefix) {
    return prefix + "_" + new Date().toISOString().replace(/[:.]/g, "-") + ".json";
  }

  // Reads every answer as JSON, so a body that is not JSON fails with the
  // browser's parse message; a refusal carries its "error" or "HTTP " and
  // the status, and no answer at all VeskPage's own text.
  async function readAnswer(url, options) {
    const response = await VeskPage.send(url, options);
    const body = await response.json();
    if (!response.ok) {
      throw new Error(VeskPage.failureText(body, response.status));
    }
    return body;
  }

  function postJSON(url, value) {
    return readAnswer(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify(value),
    });
  }

  // Saves one stored document; resolves with the answer (with its id). An
  // unreadable answer reads as {}.
  async function saveStoredJSON(name, source, content) {
    const { body } = await VeskPage.sendJSON("POST", "/stored-json", { name, source, content });
    return body;
  }

  // "name - source - created_at" of a stored document's option.
  function storedOptionText(doc) {
    let text = (doc.name || "Stored JSON") + " - " + (doc.source || "unknown");
    if (doc.created_at) text += " - " + doc.created_at;
    return text;
  }

  function pretty(value) {
    return JSON.stringify(value === undefined ? {} : value, null, 2);
  }

  // "#N" of a stored document without a name.
  function storedLabel(doc, id) {
    return doc && doc.name ? doc.name : "#" + (doc && doc.id != null ? doc.id : id);
  }

  return { connectionKey, readConnection, writeConnection, storedJSONName, readAnswer, postJSON, saveStoredJSON,
           storedOptionText, storedLabel, pretty, isPlainObject };
})();
