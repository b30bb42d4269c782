// The requirement database page: the filtered slim list, one requirement's
// full record beside it, and the Security NFRs the link table links to it.
"use strict";
(() => {
  const { el, getJSON } = VeskPage;
  const { BASELINES, familyName, shownType, appendixFields, valueText, functionalBullets, showLinkedNFRs } =
    VeskRequirements;

  const SEARCH_DELAY_MS = 250;

  const searchInput = document.getElementById("searchInput");
  const chips = document.getElementById("chips");
  const ciaChips = document.getElementById("ciaChips");
  const statusLine = document.getElementById("status");
  const selectionLine = document.getElementById("selectionSummary");
  const rowsBox = document.getElementById("rows");
  const detailBox = document.getElementById("detail");

  const state = {
    list: [],
    search: "",
    baseline: "",
    cia: "",
    selected: "",
  };
  let searchTimer = null;
  // Only the answer to the latest list request is drawn, whatever order the answers arrive in.
  let listRequest = 0;
  // Each drawing of the record pane; a later one makes an earlier one stop.
  let recordDrawing = 0;
  // Identifier to full record; a failed fetch is not kept, so it is tried again.
  const fullRecords = new Map();
  // The link rows, fetched once for the page: {rows} or {error}.
  let linkRows = null;
  // Whether the status line names a full record that could not be fetched.
  let statusNamesMissingRecord = false;

  const text = (value) => (value == null ? "" : String(value));
  const blank = (value) => text(value).trim() === "";
  const detailAddress = (id) => "/requirements/detail/" + encodeURIComponent(id);

  function showStatus(message) {
    VeskPage.setStatus(statusLine, message);
    statusNamesMissingRecord = false;
  }

  function showingStatus() {
    showStatus("Showing " + state.list.length + " requirements");
  }

  function filterQuery() {
    const parts = [];
    for (const name of ["search", "baseline", "cia"]) {
      if (state[name] !== "") parts.push(name + "=" + encodeURIComponent(state[name]));
    }
    return parts;
  }

  function markChips(group, value) {
    for (const chip of group.querySelectorAll("button.chip")) {
      chip.classList.toggle("active", chip.dataset.value === value);
      chip.setAttribute("aria-pressed", chip.dataset.value === value ? "true" : "false");
    }
  }

  // A search typed but not yet applied is applied now, without its wait.
  function applyPendingSearch() {
    if (searchTimer === null) return;
    clearTimeout(searchTimer);
    searchTimer = null;
    state.search = searchInput.value.trim();
  }

  async function loadList() {
    const request = ++listRequest;
    showStatus("Loading requirements...");
    const address = ["/requirements/data?slim=1", ...filterQuery()].join("&");
    let list;
    try {
      list = await getJSON(address);
    } catch (error) {
      if (request !== listRequest) return;
      showStatus("Failed to load requirements: " + error.message);
      rowList.setItems([]);
      rowsBox.replaceChildren(el("p", { class: "error", text: "The requirement catalog could not be loaded." }));
      recordDrawing += 1;
      detailBox.replaceChildren();
      return;
    }
    if (request !== listRequest) return;
    state.list = Array.isArray(list) ? list : [];
    if (!state.list.some((r) => r.id === state.selected)) state.selected = state.list.length ? state.list[0].id : "";
    showingStatus();
    drawRows();
    drawRecord();
  }

  function tag(label, extra) {
    return el("span", { class: "tag " + extra, text: label });
  }
  function ciaTags(r) {
    const marks = [["confidentiality", "C", "cia-c"], ["integrity", "I", "cia-i"], ["availability", "A", "cia-a"]]
      .filter(([field]) => !blank(r[field])).map(([, label, extra]) => tag(label, extra));
    return marks.length ? marks : [tag("No CIA flag", "muted")];
  }
  function threatTags(r) {
    const threats = Array.isArray(r.threats) ? r.threats : [];
    return threats.length ? threats.map((t) => tag(t, "threat")) : [tag("No STRIDE mapping", "muted")];
  }
  const baselineTags = (r) => (Array.isArray(r.baselines) ? r.baselines : []).map((b) => tag(b, "baseline"));

  // The link stands beside the row, drawn over its first line: a link
  // inside an element that acts as a button is a control inside a control,
  // which a screen reader cannot offer as two.
  function rowElement(r) {
    return el("div", { class: "row-line" },
      el("div", { class: r.id === state.selected ? "row active" : "row", role: "button", tabindex: "0", "data-id": r.id },
        el("div", { class: "row-head" },
          el("span", { class: "row-id", text: r.id }),
          tag(text(r.family), "family"),
          tag(shownType(r.type), "type")),
        el("div", { class: "row-name" },
          el("strong", { text: blank(r.name) ? "Unnamed requirement" : r.name }),
          " (" + familyName(r.family) + ")"),
        el("div", { class: "tags" }, baselineTags(r), ciaTags(r), threatTags(r))),
      el("a", { class: "open-link", href: detailAddress(r.id), target: "_blank", rel: "noopener", text: "Open Detail" }));
  }

  // The whole catalog may be listed: only the rows in view are in the page.
  const rowList = new WindowedList({ body: rowsBox, draw: rowElement });

  function drawRows() {
    if (state.list.length === 0) {
      rowList.setItems([]);
      rowsBox.replaceChildren(el("p", { class: "empty", text: "No requirements match the current filter." }));
      return;
    }
    rowList.setItems(state.list);
  }

  function select(id) {
    state.selected = id;
    for (const row of rowsBox.querySelectorAll(".row")) row.classList.toggle("active", row.dataset.id === id);
    drawRecord();
  }

  async function fullRecord(id) {
    if (fullRecords.has(id)) return fullRecords.get(id);
    const record = await getJSON("/requirements/data/" + encodeURIComponent(id));
    fullRecords.set(id, record);
    return record;
  }

  function loadLinkRows() {
    if (linkRows === null) {
      linkRows = getJSON("/security-nfrs/links/data").then(
        (rows) => ({ rows: Array.isArray(rows) ? rows : [] }),
        (error) => ({ error: (error && error.message) || "unknown error" }));
    }
    return linkRows;
  }

  // `body` holds nodes or lists of nodes.
  function card(title, ...body) {
    return el("section", { class: "card" }, el("h3", { text: title }), ...body);
  }

  function textBlock(value, fallback) {
    return el("div", { class: "text", text: blank(value) ? fallback : text(value) });
  }

  // "control" in a field name reads "Requirement" when it starts with a capital C, else "requirement".
  function fieldTitle(name) {
    return text(name).replace(/control/gi, (word) => (word[0] === "C" ? "Requirement" : "requirement"));
  }

  function detailsCard(fields) {
    return card("NIST Details", fields.map(([name, value]) => {
      let body;
      if (text(name).trim().toLowerCase() === "functional requirements") {
        const items = functionalBullets(valueText(value));
        body = items.length ? el("ul", { class: "bullets" }, items.map((item) => el("li", { text: item })))
          : el("div", { class: "text", text: "N/A" });
      } else {
        body = el("div", { class: "text", text: valueText(value) });
      }
      return el("div", { class: "field" }, el("h4", { text: fieldTitle(name) }), body);
    }));
  }

  function recordNodes(r, linkedBox) {
    const entries = r.mapping_baselines || {};
    const figures = [["Confidentiality", r.confidentiality], ["Integrity", r.integrity], ["Availability", r.availability]];
    const fields = appendixFields(r.appendix);
    return [
      el("div", { class: "record-head" },
        el("div", { class: "record-id-line" },
          el("span", { class: "record-id", text: r.id }),
          el("a", { class: "btn secondary", href: detailAddress(r.id), target: "_blank", rel: "noopener", text: "Open Full Detail" })),
        el("p", { class: "record-name" },
          el("strong", { text: blank(r.name) ? "Unnamed requirement" : r.name }),
          " (" + familyName(r.family) + ")"),
        el("p", { class: "meta", text: "Family " + text(r.family) + " · Type " + shownType(r.type) })),
      card("CIA Classification", el("div", { class: "grid figures" }, figures.map(([label, value], i) =>
        el("div", { class: "figure cia-" + "cia"[i] },
          el("span", { class: "figure-label", text: label }),
          el("span", { class: "figure-value", text: blank(value) ? "-" : text(value) }))))),
      card("Baselines", el("div", { class: "tags" }, baselineTags(r))),
      card("Mapped Threats", el("div", { class: "tags" }, threatTags(r))),
      card("Linked Security NFRs", linkedBox),
      card("Baseline Entries In Mapping JSON", BASELINES.map((name) => {
        const ids = Array.isArray(entries[name]) ? entries[name] : [];
        return el("div", { class: "baseline-entries" },
          el("strong", { text: name }),
          ids.length ? el("span", { class: "entry-chips" }, ids.map((id) => el("span", { class: "chip mono", text: id })))
            : el("span", { class: "muted", text: "No entries" }));
      })),
      card("Source Notes", el("div", { class: "text" }, el("strong", { text: "Justification:" }), " ",
        blank(r.justification) ? "None" : text(r.justification))),
      card("NIST Requirements", textBlock(r.requirements, "None")),
      card("NIST Discussion", textBlock(r.discussion, "None")),
      fields.length ? detailsCard(fields) : null,
    ];
  }

  async function drawRecord() {
    const drawing = ++recordDrawing;
    const id = state.selected;
    if (id === "") {
      selectionLine.textContent = "No requirement selected";
      detailBox.replaceChildren(el("p", { class: "empty", text: "Choose a requirement to inspect the unified record." }));
      return;
    }
    selectionLine.textContent = "Selected: " + id;
    const slim = state.list.find((r) => r.id === id);
    let record;
    let missing = false;
    try {
      record = await fullRecord(id);
    } catch (error) {
      record = slim;
      missing = true;
    }
    if (drawing !== recordDrawing || state.selected !== id || !record) return;
    if (missing) {
      showStatus("Showing " + state.list.length + " requirements (full record for " + id + " unavailable)");
      statusNamesMissingRecord = true;
    } else if (statusNamesMissingRecord) {
      showingStatus();
    }
    const linkedBox = el("div", { class: "linked", text: "Loading linked Security NFRs..." });
    detailBox.replaceChildren(...recordNodes(record, linkedBox).filter(Boolean));
    detailBox.scrollTop = 0;
    const links = await loadLinkRows();
    if (drawing !== recordDrawing || state.selected !== id) return;
    if (links.error !== undefined) linkedBox.textContent = "Failed to load linked Security NFRs: " + links.error;
    else showLinkedNFRs(linkedBox, links.rows, id);
  }

  function onChip(group, name) {
    group.addEventListener("click", (event) => {
      const chip = event.target.closest("button.chip");
      if (!chip || !group.contains(chip)) return;
      applyPendingSearch();
      state[name] = chip.dataset.value;
      markChips(group, state[name]);
      loadList();
    });
  }

  function exportAs(format) {
    // The export must hold what the field shows, also a search still waiting for its delay.
    const pending = searchTimer !== null;
    applyPendingSearch();
    if (pending) loadList();
    window.location.href = "/requirements/export?" + [...filterQuery(), "format=" + format].join("&");
  }

  // One listener for all rows; a click on "Open Detail" opens its tab without selecting.
  rowsBox.addEventListener("click", (event) => {
    if (event.target.closest("a")) return;
    const row = event.target.closest(".row");
    if (row && rowsBox.contains(row)) select(row.dataset.id);
  });
  rowsBox.addEventListener("keydown", (event) => {
    const row = event.target;
    if (!row.classList || !row.classList.contains("row") || (event.key !== "Enter" && event.key !== " ")) return;
    event.preventDefault();
    select(row.dataset.id);
  });

  onChip(chips, "baseline");
  onChip(ciaChips, "cia");

  searchInput.addEventListener("input", () => {
    if (searchTimer !== null) clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchTimer = null;
      state.search = searchInput.value.trim();
      loadList();
    }, SEARCH_DELAY_MS);
  });

  document.getElementById("clearBtn").addEventListener("click", () => {
    if (searchTimer !== null) clearTimeout(searchTimer);
    searchTimer = null;
    Object.assign(state, { search: "", baseline: "", cia: "", selected: "" });
    searchInput.value = "";
    markChips(chips, "");
    markChips(ciaChips, "");
    loadList();
  });

  document.getElementById("excelExportBtn").addEventListener("click", () => exportAs("excel"));
  document.getElementById("csvExportBtn").addEventListener("click", () => exportAs("csv"));

  markChips(chips, "");
  markChips(ciaChips, "");
  loadList();
})();
