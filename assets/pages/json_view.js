// JSON_view: one output block for the Security NFR catalog (whole or one
// domain), one requirement family, or one stored JSON document. It only reads.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const source = $("sourceSelect");
  const filter = $("filterSelect");
  const label = $("filterLabel");
  const output = $("jsonOutput");

  const status = $("status");
  const show = (value) => { output.textContent = JiraPage.pretty(value); };
  const option = (value, text) => VeskPage.el("option", { value, text });
  const memberCount = (value) => (JiraPage.isPlainObject(value) ? Object.keys(value).length : 0);

  async function loadFilterOptions() {
    const dataset = source.value;
    if (dataset === "stored-json") {
      label.textContent = "Saved JSON";
      const answer = await VeskPage.getJSON("/stored-json");
      const items = Array.isArray(answer.items) ? answer.items : [];
      filter.replaceChildren(...items.map((doc) => option(String(doc.id), JiraPage.storedOptionText(doc))));
    } else if (dataset === "family-json") {
      label.textContent = "Family";
      const families = await VeskPage.getJSON("/requirements/families");
      const list = Array.isArray(families) ? families : [];
      filter.replaceChildren(...list.map((f) => option(String(f.family), f.family + " - " + (f.name || "Unknown family"))));
    } else {
      label.textContent = "Domain";
      const domains = await VeskPage.getJSON("/security-nfrs/domains");
      const list = Array.isArray(domains) ? domains : [];
      filter.replaceChildren(option("", "All Domains"), ...list.map((d) => option(String(d), String(d))));
    }
  }

  async function loadSecurityNFRs() {
    const domain = filter.value;
    VeskPage.setStatus(status, domain ? "Loading Security NFR JSON for domain: " + domain + "..." : "Loading Security NFR JSON for all domains...");
    try {
      const url = "/security-nfrs/json/data" + (domain ? "?domain=" + encodeURIComponent(domain) : "");
      const answer = await VeskPage.getJSON(url);
      show(answer);
      VeskPage.setStatus(status, "Loaded " + memberCount(answer) + " security NFR entries.");
    } catch (e) {
      show({});
      VeskPage.setStatus(status, "Failed to load Security NFR JSON: " + e.message);
    }
  }

  async function loadStored() {
    const id = filter.value;
    if (!id) {
      show({});
      VeskPage.setStatus(status, "No stored JSON documents are available.");
      return;
    }
    VeskPage.setStatus(status, "Loading stored JSON document...");
    try {
      const doc = await VeskPage.getJSON("/stored-json/" + encodeURIComponent(id));
      show(doc.content === undefined ? {} : doc.content);
      VeskPage.setStatus(status, "Loaded stored JSON: " + JiraPage.storedLabel(doc, id) + ".");
    } catch (e) {
      show({});
      VeskPage.setStatus(status, "Failed to load stored JSON: " + e.message);
    }
  }

  async function loadFamily() {
    const family = filter.value;
    if (!family) {
      show({});
      VeskPage.setStatus(status, "The catalog has no requirement families.");
      return;
    }
    VeskPage.setStatus(status, "Loading Family JSON for " + family + "...");
    try {
      const answer = await VeskPage.getJSON("/requirements/family-json/data?family=" + encodeURIComponent(family));
      show(answer);
      VeskPage.setStatus(status, "Loaded " + memberCount(answer) + " requirements for family " + family + ".");
    } catch (e) {
      show({});
      VeskPage.setStatus(status, "Failed to load Family JSON: " + e.message);
    }
  }

  function loadJSON() {
    if (source.value === "stored-json") return loadStored();
    if (source.value === "family-json") return loadFamily();
    return loadSecurityNFRs();
  }

  async function loadSelectors(failurePrefix) {
    try {
      await loadFilterOptions();
      await loadJSON();
    } catch (e) {
      show({});
      VeskPage.setStatus(status, failurePrefix + e.message);
    }
  }

  source.addEventListener("change", () => {
    VeskPage.setStatus(status, "Loading selectors...");
    loadSelectors("Failed to load selectors: ");
  });
  filter.addEventListener("change", loadJSON);
  $("loadBtn").addEventListener("click", loadJSON);
  loadSelectors("Failed to initialize JSON_view: ");
})();
