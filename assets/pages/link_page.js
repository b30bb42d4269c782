// The link page: every link row by NFR, or the requirements no NFR links
// to; searching and the unmatched filter run in the page. A table draws only
// the rows in view and a margin around them and keeps the height of all its
// rows, since building every row of a large table on each keystroke takes
// seconds. Catalog texts reach the page only as text nodes and attributes.
"use strict";

(() => {
  const { el, getJSON } = VeskPage;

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

  // Shown rows up to this many are all drawn; above it only those in view.
  const DRAW_ALL_BELOW = 300;
  // Rows drawn above and below the ones in view.
  const MARGIN_ROWS = 40;

  // A table body that holds `items` and draws the ones in view: a spacer row
  // above and below stands for the rows not drawn.
  class TableBody {
    constructor(tbody, wrap, columns, drawRow) {
      this.tbody = tbody;
      this.wrap = wrap;
      this.columns = columns;
      this.drawRow = drawRow;
      this.items = [];
      this.rowHeight = 0;
      this.drawn = null;
    }

    setItems(items) {
      this.items = items;
      this.drawn = null;
      this.draw();
    }

    clear() {
      this.setItems([]);
    }

    spacer(height) {
      const cell = el("td", { colspan: this.columns });
      cell.style.height = height + "px";
      return el("tr", { class: "spacer", "aria-hidden": "true" }, cell);
    }

    row(index) {
      const tr = this.drawRow(this.items[index]);
      tr.className = index % 2 ? "row odd" : "row";
      return tr;
    }

    // The rows of the whole list that meet the screen, with the margin.
    range() {
      const count = this.items.length;
      if (count <= DRAW_ALL_BELOW || this.rowHeight === 0) return [0, Math.min(count, DRAW_ALL_BELOW)];
      const body = this.tbody.getBoundingClientRect();
      const frame = this.wrap.getBoundingClientRect();
      const top = Math.max(0, frame.top);
      const bottom = Math.min(window.innerHeight, frame.bottom);
      let first = Math.floor((top - body.top) / this.rowHeight) - MARGIN_ROWS;
      let last = Math.ceil((bottom - body.top) / this.rowHeight) + MARGIN_ROWS;
      first = Math.max(0, Math.min(count, first));
      last = Math.max(first, Math.min(count, last));
      return [first, last];
    }

    // Draws what the screen shows now; cheap when nothing new came into view.
    draw() {
      if (this.tbody.offsetParent === null && this.items.length > 0) return; // hidden: drawn when shown
      const count = this.items.length;
      if (count === 0) {
        this.tbody.replaceChildren();
        this.drawn = [0, 0];
        return;
      }
      const [first, last] = this.range();
      if (this.drawn && this.drawn[0] === first && this.drawn[1] === last) return;
      const nodes = [];
      const all = count <= DRAW_ALL_BELOW;
      if (!all && first > 0) nodes.push(this.spacer(first * this.rowHeight));
      for (let i = first; i < last; i++) nodes.push(this.row(i));
      this.tbody.replaceChildren(...nodes);
      this.drawn = [first, last];
      // The height of a row comes from the style sheet and the text size;
      // measured on a drawn row, then the spacers follow it.
      const sample = this.tbody.querySelector("tr.row");
      const height = sample ? sample.getBoundingClientRect().height : 0;
      if (height > 0 && Math.abs(height - this.rowHeight) > 0.5) {
        this.rowHeight = height;
        if (!all) {
          this.drawn = null;
          this.draw();
          return;
        }
      }
      if (!all && last < count) this.tbody.append(this.spacer((count - last) * this.rowHeight));
    }
  }

  function cell(value, mono) {
    const shown = orNA(value);
    return el("td", { class: mono ? "mono" : null, title: shown, text: shown });
  }

  const linksTable = new TableBody(ui.rows, ui.linksWrap, 5, (r) =>
    el(
      "tr",
      {},
      cell(r.row.nfr_domain),
      cell(r.row.nfr_summary),
      cell(r.row.requirement_id, true),
      cell(r.row.requirement_name),
      cell(r.row.requirement_family, true),
    ),
  );

  const unlinkedTable = new TableBody(ui.unlinkedRows, ui.unlinkedWrap, 4, (r) => {
    const id = text(r.requirement.id).trim();
    return el(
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

  function prepareRows(rows) {
    return rows.map((row) => ({
      row,
      key: text(row.nfr_key).toUpperCase(),
      summary: text(row.nfr_summary).toUpperCase(),
      mapping: text(row.mapping_requirement_id).toUpperCase(),
      requirement: text(row.requirement_id).toUpperCase(),
    }));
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
      if (
        term !== "" &&
        !r.key.includes(term) &&
        !r.summary.includes(term) &&
        !r.mapping.includes(term) &&
        !r.requirement.includes(term)
      ) {
        continue;
      }
      shown.push(r);
      if (r.row.matched) matched++;
    }
    ui.empty.textContent = "No rows to display.";
    ui.empty.hidden = shown.length > 0;
    linksTable.setItems(shown);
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
    if (shown.length === 0) {
      ui.unlinkedEmpty.textContent =
        unlinked.length > 0 ? "No unlinked requirement matches the search." : "Every requirement is linked to a Security NFR.";
    }
    ui.unlinkedEmpty.hidden = shown.length > 0;
    unlinkedTable.setItems(shown);
    ui.counts.textContent =
      "Rows: " + shown.length + " | Unlinked: " + unlinked.length + " of " + state.catalog.length + " requirements";
  }

  function redraw() {
    if (state.view === "links") drawLinks();
    else if (state.catalog !== null) drawUnlinked();
  }

  function showLinksError(message) {
    linksTable.clear();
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
      rows = await getJSON("/security-nfrs/links/data");
    } catch (error) {
      if (seq !== state.rowsSeq) return;
      state.rows = [];
      ui.status.textContent = "Failed to load links.";
      ui.counts.textContent = "";
      showLinksError(error.message);
      return;
    }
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
        unlinkedTable.clear();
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
      let response;
      try {
        response = await fetch("/security-nfrs/links/rebuild", { method: "POST" });
      } catch (error) {
        throw new Error(error && error.message ? error.message : String(error));
      }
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

  // Scrolling, of the table's own frame or of the window, draws what it reaches.
  let frame = 0;
  const drawInView = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (state.view === "links") linksTable.draw();
      else unlinkedTable.draw();
    });
  };
  document.addEventListener("scroll", drawInView, { capture: true, passive: true });
  window.addEventListener("resize", drawInView);

  loadRows();
})();
