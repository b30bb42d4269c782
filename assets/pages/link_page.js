// The link page: every link row by NFR, or the requirements no NFR links
// to; searching and the unmatched filter run in the page. Both tables draw
// only the rows in view (WindowedList), since building every row of a large
// table on each keystroke takes seconds. Catalog texts reach the page only
// as text nodes and attributes.
"use strict";
/* global linkRowsFromHead, readLinkRows */

(() => {
  const { el, getJSON, send } = VeskPage;

  const byId = (id) => document.getElementById(id);
  const ui = {
    byNFR: byId("byNFRBtn"),
    unlinked: byId("unlinkedBtn"),
    search: byId("searchInput"),
    onlyUnmatched: byId("onlyUnmatched"),
    onlyUnmatchedLabel: byId("onlyUnmatchedLabel"),
    reload: byId("reloadBtn"),
    status: byId("status"),
    counts: byId("counts"),
    linksView: byId("linksView"),
    linksWrap: byId("linksWrap"),
    rows: byId("rows"),
    empty: byId("empty"),
    unlinkedView: byId("unlinkedView"),
    unlinkedWrap: byId("unlinkedWrap"),
    unlinkedRows: byId("unlinkedRows"),
    unlinkedEmpty: byId("unlinkedEmpty"),
  };
  const LINKS_PLACEHOLDER = ui.search.getAttribute("placeholder");
  const UNLINKED_PLACEHOLDER = "Search requirement ID, name, family, or type";

  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const orNA = (value) => (text(value) === "" ? "N/A" : text(value));

  function cell(value, mono) {
    const shown = orNA(value);
    return el("td", { class: mono ? "mono" : null, title: shown, text: shown });
  }

  // A row's node is made once and drawn wherever the row stands.
  function linkRowNode(r, index) {
    if (!r.node) {
      const row = r.row;
      r.node = el(
        "tr",
        {},
        cell(row.nfr_domain),
        cell(row.nfr_summary),
        cell(row.requirement_id, true),
        cell(row.requirement_name),
        cell(row.requirement_family, true),
      );
    }
    r.node.className = index % 2 ? "row odd" : "row";
    return r.node;
  }

  function unlinkedRowNode(r, index) {
    if (!r.node) {
      const id = r.id;
      r.node = el(
        "tr",
        {},
        el(
          "td",
          { class: "mono", title: id },
          el("a", {
            href: "/requirements/detail/" + encodeURIComponent(id),
            target: "_blank",
            rel: "noopener noreferrer",
            text: id,
          }),
        ),
        cell(r.requirement.name),
        cell(r.requirement.family, true),
        cell(r.type),
      );
    }
    r.node.className = index % 2 ? "row odd" : "row";
    return r.node;
  }

  const linksTable = new WindowedList({
    body: ui.rows,
    frame: ui.linksWrap,
    draw: linkRowNode,
    spacer: WindowedList.tableSpacer(5),
  });
  const unlinkedTable = new WindowedList({
    body: ui.unlinkedRows,
    frame: ui.unlinkedWrap,
    draw: unlinkedRowNode,
    spacer: WindowedList.tableSpacer(4),
  });

  const state = {
    view: "links",
    // Each link row with its searched texts upper-cased once.
    rows: [],
    // The requirement catalog (as search entries), or null until read.
    catalog: null,
    catalogLoading: null,
    rowsSeq: 0,
    catalogSeq: 0,
  };

  function typeLabel(type) {
    const shown = text(type) === "" ? "Control" : text(type);
    return shown.replace(/^control/i, "Requirement");
  }

  // The four searched texts upper-cased and joined by a separator: a term
  // without the separator can only be found inside one of them.
  const SEPARATOR = "\u0001";

  // The searched texts are made at the first search, not at the load,
  // which draws the table without one.
  function prepareRows(rows) {
    return rows.map((row) => ({ row, fields: null, hay: "" }));
  }

  function rowMatches(r, term) {
    if (r.fields === null) {
      const row = r.row;
      r.fields = [row.nfr_key, row.nfr_summary, row.mapping_requirement_id, row.requirement_id].map((t) => text(t).toUpperCase());
      r.hay = r.fields.join(SEPARATOR);
    }
    if (!term.includes(SEPARATOR)) return r.hay.includes(term);
    return r.fields.some((field) => field.includes(term));
  }

  function prepareCatalog(requirements) {
    return requirements.map((requirement) => {
      const type = typeLabel(requirement.type);
      return {
        requirement,
        type,
        id: text(requirement.id).trim(),
        hay: [text(requirement.id), text(requirement.name), text(requirement.family), type].map((t) => t.toUpperCase()),
      };
    });
  }

  // ---- drawing ----

  function drawLinks() {
    const term = ui.search.value.trim().toUpperCase();
    const only = ui.onlyUnmatched.checked;
    const shown = [];
    let matched = 0;
    for (const r of state.rows) {
      if (only && r.row.matched) continue;
      if (term !== "" && !rowMatches(r, term)) continue;
      shown.push(r);
      if (r.row.matched) matched++;
    }
    // The table reads where it stands before anything else changes the page.
    linksTable.setItems(shown);
    ui.empty.textContent = "No rows to display.";
    ui.empty.hidden = shown.length > 0;
    ui.counts.textContent = "Rows: " + shown.length + " | Matched: " + matched + " | Unmatched: " + (shown.length - matched);
  }

  function drawUnlinked() {
    const linked = new Set();
    for (const r of state.rows) {
      if (!r.row.matched) continue;
      const id = text(r.row.requirement_id).trim();
      if (id !== "") linked.add(id);
    }
    const unlinked = state.catalog.filter((r) => r.id !== "" && !linked.has(r.id));
    const term = ui.search.value.trim().toUpperCase();
    const shown = term === "" ? unlinked : unlinked.filter((r) => r.hay.some((t) => t.includes(term)));
    unlinkedTable.setItems(shown);
    if (shown.length === 0) {
      ui.unlinkedEmpty.textContent =
        unlinked.length > 0 ? "No unlinked requirement matches the search." : "Every requirement is linked to a Security NFR.";
    }
    ui.unlinkedEmpty.hidden = shown.length > 0;
    ui.counts.textContent =
      "Rows: " + shown.length + " | Unlinked: " + unlinked.length + " of " + state.catalog.length + " requirements";
  }

  function redraw() {
    if (state.view === "links") drawLinks();
    else if (state.catalog !== null) drawUnlinked();
  }

  function showLinksError(message) {
    linksTable.setItems([]);
    ui.empty.textContent = "Error: " + message;
    ui.empty.hidden = false;
  }

  // ---- loading ----

  // Loads the link rows; of overlapping loads only the last one is drawn.
  async function loadRows() {
    const seq = ++state.rowsSeq;
    ui.status.textContent = "Loading link rows...";
    let rows;
    try {
      // The first load takes the answer the head asked for.
      const answer = linkRowsFromHead.answer || readLinkRows();
      linkRowsFromHead.answer = null;
      rows = await answer;
    } catch (error) {
      if (seq !== state.rowsSeq) return;
      state.rows = [];
      ui.status.textContent = "Failed to load links.";
      ui.counts.textContent = "";
      showLinksError(error.message);
      return;
    }
    // The table is drawn in a task of its own, after the one that read the answer.
    await new Promise((done) => setTimeout(done, 0));
    if (seq !== state.rowsSeq) return;
    state.rows = prepareRows(Array.isArray(rows) ? rows : []);
    ui.status.textContent = "Loaded linked dataset.";
    redraw();
  }

  // Reads the catalog unless it is held or on its way; what arrives after
  // the user went back to "By NFR" is kept and drawn at the next visit.
  function loadCatalog() {
    ui.status.textContent = "Loading requirements...";
    if (state.catalogLoading) return state.catalogLoading;
    const seq = ++state.catalogSeq;
    const done = (async () => {
      try {
        const requirements = await getJSON("/requirements/data?slim=1");
        if (seq !== state.catalogSeq) return;
        state.catalog = prepareCatalog(Array.isArray(requirements) ? requirements : []);
        ui.status.textContent = "Loaded linked dataset.";
        if (state.view === "unlinked") drawUnlinked();
      } catch (error) {
        if (seq !== state.catalogSeq) return;
        state.catalog = null;
        ui.status.textContent = "Failed to load requirements.";
        unlinkedTable.setItems([]);
        ui.unlinkedEmpty.textContent = "Error: " + error.message;
        ui.unlinkedEmpty.hidden = false;
        if (state.view === "unlinked") ui.counts.textContent = "";
      } finally {
        if (seq === state.catalogSeq) state.catalogLoading = null;
      }
    })();
    state.catalogLoading = done;
    return done;
  }

  function forgetCatalog() {
    state.catalog = null;
    state.catalogLoading = null;
    state.catalogSeq++;
  }

  // ---- views ----

  function showView(view) {
    state.view = view;
    const unlinked = view === "unlinked";
    ui.byNFR.setAttribute("aria-pressed", unlinked ? "false" : "true");
    ui.unlinked.setAttribute("aria-pressed", unlinked ? "true" : "false");
    ui.linksView.hidden = unlinked;
    ui.unlinkedView.hidden = !unlinked;
    // Unmatched belongs to a mapping, not to a requirement.
    ui.onlyUnmatchedLabel.hidden = unlinked;
    ui.onlyUnmatched.hidden = unlinked;
    ui.search.setAttribute("placeholder", unlinked ? UNLINKED_PLACEHOLDER : LINKS_PLACEHOLDER);
  }

  function openUnlinked() {
    showView("unlinked");
    if (state.catalog === null) loadCatalog();
    else drawUnlinked();
  }

  function openLinks() {
    showView("links");
    drawLinks();
  }

  async function rebuild() {
    ui.status.textContent = "Rebuilding link table...";
    try {
      const response = await send("/security-nfrs/links/rebuild", { method: "POST" });
      if (!response.ok) throw new Error("Rebuild failed: HTTP " + response.status);
    } catch (error) {
      ui.status.textContent = "Failed to rebuild links.";
      showLinksError(error.message);
      return;
    }
    forgetCatalog();
    await loadRows();
    if (state.view === "unlinked") openUnlinked();
  }

  ui.byNFR.addEventListener("click", () => {
    if (state.view !== "links") openLinks();
  });
  ui.unlinked.addEventListener("click", () => {
    if (state.view !== "unlinked") openUnlinked();
  });
  ui.search.addEventListener("input", redraw);
  ui.onlyUnmatched.addEventListener("change", redraw);
  ui.reload.addEventListener("click", rebuild);

  loadRows();
})();
