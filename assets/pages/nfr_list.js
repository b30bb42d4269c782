// The Security NFR list page: filters and domain chips over the whole
// catalog, one row per NFR, and the selected NFR's fields as cards. Catalog
// texts reach the page only as text nodes and attribute values.
"use strict";

(() => {
  const { el, getJSON, storage } = VeskPage;

  // The server writes the weight maximum into the page.
  const WEIGHT_MAX = Number(document.querySelector("main").dataset.weightMax);
  const FILTERS_COLLAPSED_KEY = "vesk-nfr-filters-collapsed";
  const DETAIL_COLLAPSED_KEY = "vesk-nfr-detail-collapsed";
  // Identifiers in a mapping as the detail shows them; independent of the link table's own rules.
  const MAPPING_ID = /[A-Z]{2}-\d+(?:\(\d+\))?/g;

  const byId = (id) => document.getElementById(id);
  const ui = {
    filters: byId("filters"),
    filtersToggle: byId("filtersToggle"),
    filtersSummary: byId("filtersSummary"),
    search: byId("searchInput"),
    chips: byId("domainChips"),
    reset: byId("resetBtn"),
    layout: byId("layout"),
    status: byId("status"),
    rows: byId("rows"),
    detailPanel: byId("detailPanel"),
    selection: byId("selection"),
    edit: byId("editBtn"),
    detailToggle: byId("detailToggle"),
    detailToggleLabel: byId("detailToggleLabel"),
    detail: byId("detail"),
  };

  const state = {
    all: [],
    byKey: new Map(),
    shown: [],
    selected: null,
    domain: "",
    filtersCollapsed: false,
    detailCollapsed: false,
  };
  // One row button per key, made once and reused by every redraw.
  const rowNodes = new Map();
  let activeRow = null;
  // What the chips were drawn for: they change only with the catalog and the chosen domain.
  let chipsDrawn = null;
  // The key whose cards the detail shows (null for none, undefined before the first draw).
  let shownInDetail;

  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const orNA = (value) => (text(value).trim() === "" ? "N/A" : text(value));
  const weightLabel = (weight) => "Weight " + text(weight) + " of " + WEIGHT_MAX;

  // The distinct identifiers of a mapping in the order they first occur.
  function mappingIDs(mapping) {
    const seen = new Set();
    for (const match of mapping.toUpperCase().matchAll(MAPPING_ID)) seen.add(match[0]);
    return Array.from(seen);
  }

  function setFiltersCollapsed(collapsed, remember) {
    state.filtersCollapsed = collapsed;
    ui.filters.classList.toggle("collapsed", collapsed);
    ui.filtersToggle.setAttribute("aria-expanded", collapsed ? "false" : "true");
    if (remember) storage.set(FILTERS_COLLAPSED_KEY, collapsed ? "1" : "0");
  }

  function setDetailCollapsed(collapsed, remember) {
    state.detailCollapsed = collapsed;
    ui.detailPanel.classList.toggle("collapsed", collapsed);
    ui.layout.classList.toggle("detail-collapsed", collapsed);
    ui.detailToggle.setAttribute("aria-expanded", collapsed ? "false" : "true");
    ui.detailToggleLabel.textContent = collapsed ? "Show" : "Hide";
    if (remember) storage.set(DETAIL_COLLAPSED_KEY, collapsed ? "1" : "0");
  }

  function filterSummary(term) {
    const parts = [];
    if (state.domain !== "") parts.push(state.domain);
    if (term !== "") parts.push('"' + term + '"');
    return parts.length ? parts.join(" | ") : "No filters";
  }

  function applyFilters() {
    const typed = ui.search.value.trim();
    const term = typed.toUpperCase();
    state.shown = state.all.filter((n) => {
      if (state.domain !== "" && text(n.domain).trim() !== state.domain) return false;
      if (term === "") return true;
      return (
        text(n.key).toUpperCase().includes(term) ||
        text(n.id).toUpperCase().includes(term) ||
        text(n.summary).toUpperCase().includes(term)
      );
    });
    if (state.selected === null || !state.shown.some((n) => n.key === state.selected)) {
      state.selected = state.shown.length ? state.shown[0].key : null;
    }
    ui.status.textContent = "Showing " + state.shown.length + " security NFRs";
    ui.filtersSummary.textContent = filterSummary(typed);
    drawChips();
    drawRows();
    if (state.selected !== shownInDetail) drawDetail();
  }

  function drawChips() {
    if (chipsDrawn && chipsDrawn.all === state.all && chipsDrawn.domain === state.domain) return;
    chipsDrawn = { all: state.all, domain: state.domain };
    const domains = new Set();
    for (const n of state.all) {
      const domain = text(n.domain).trim();
      if (domain !== "") domains.add(domain);
    }
    const chips = [["All Domains", ""], ...Array.from(domains).sort().map((d) => [d, d])].map(([label, value]) => {
      const active = value === state.domain;
      return el("button", {
        type: "button",
        class: active ? "chip active" : "chip",
        "aria-pressed": active ? "true" : "false",
        text: label,
        onclick: () => {
          state.domain = value;
          applyFilters();
        },
      });
    });
    ui.chips.replaceChildren(...chips);
  }

  function rowNode(n) {
    let node = rowNodes.get(n.key);
    if (!node) {
      const meta = (text(n.domain) || "No domain") + " · " + weightLabel(n.weight) + " · Key " + text(n.key);
      const summary = text(n.summary) || "No summary";
      node = el(
        "button",
        { type: "button", class: "row", onclick: () => select(n.key) },
        el("strong", { title: summary, text: summary }),
        el("span", { class: "meta", title: meta, text: meta }),
      );
      rowNodes.set(n.key, node);
      // A row first drawn while selected (scrolled to) shows it.
      if (n.key === state.selected) {
        if (activeRow) activeRow.classList.remove("active");
        node.classList.add("active");
        activeRow = node;
      }
    }
    return node;
  }

  function markActive() {
    const node = state.selected === null ? null : rowNodes.get(state.selected) || null;
    if (node === activeRow) return;
    if (activeRow) activeRow.classList.remove("active");
    if (node) node.classList.add("active");
    activeRow = node;
  }

  // Only the rows in view are in the page; a catalog of thousands redraws in a frame.
  const list = new WindowedList({ body: ui.rows, draw: rowNode });

  function drawRows() {
    list.setItems(state.shown);
    if (state.shown.length === 0) {
      ui.rows.replaceChildren(el("p", { class: "empty", text: "No Security NFRs match the current filters." }));
    }
    markActive();
  }

  function card(label, value) {
    return el("article", { class: "card" }, el("h3", { text: label }), value);
  }

  function textValue(value) {
    return el("div", { class: "value", text: orNA(value) });
  }

  function mappingValue(mapping) {
    const trimmed = text(mapping).trim();
    if (trimmed === "") return textValue("");
    const ids = mappingIDs(trimmed);
    if (ids.length === 0) return textValue(trimmed);
    return el(
      "div",
      { class: "value mapping-chips" },
      ids.map((id) =>
        el("a", {
          class: "mapping-chip",
          href: "/requirements/detail/" + encodeURIComponent(id),
          target: "_blank",
          rel: "noopener noreferrer",
          text: id,
        }),
      ),
    );
  }

  function drawDetail() {
    shownInDetail = state.selected;
    const n = state.selected === null ? undefined : state.byKey.get(state.selected);
    if (!n) {
      ui.edit.disabled = true;
      ui.edit.title = "Select an NFR row first";
      ui.selection.textContent = "No NFR selected";
      ui.detail.replaceChildren(el("p", { class: "empty", text: "Select an NFR row to inspect details." }));
      return;
    }
    ui.edit.disabled = false;
    ui.edit.title = "Open key " + text(n.key) + " in the Security NFR editor";
    ui.selection.textContent = "Viewing key " + text(n.key);
    ui.detail.replaceChildren(
      el(
        "div",
        { class: "cards" },
        card("Summary", textValue(n.summary)),
        card("Issue Type", textValue(n.issue_type)),
        card("Domain", textValue(n.domain)),
        card("Weight", textValue(weightLabel(n.weight))),
        card("NIST Mapping", mappingValue(n.nist_mapping)),
        card("Additional Details", textValue(n.additional_details)),
        card("Implementation", textValue(n.implementation)),
        card("Description", textValue(n.description)),
      ),
    );
  }

  function select(key) {
    state.selected = key;
    if (state.detailCollapsed) setDetailCollapsed(false, true);
    markActive();
    drawDetail();
  }

  async function load() {
    try {
      const nfrs = await getJSON("/security-nfrs/data");
      state.all = Array.isArray(nfrs) ? nfrs : [];
      state.byKey = new Map(state.all.map((n) => [n.key, n]));
      rowNodes.clear();
      activeRow = null;
      shownInDetail = undefined;
      applyFilters();
    } catch (error) {
      ui.status.textContent = "Load failed";
      ui.rows.replaceChildren(
        el("p", { class: "empty error", text: "Failed to load security NFRs: " + (error && error.message) }),
      );
    }
  }

  ui.filtersToggle.addEventListener("click", () => setFiltersCollapsed(!state.filtersCollapsed, true));
  ui.detailToggle.addEventListener("click", () => setDetailCollapsed(!state.detailCollapsed, true));
  ui.search.addEventListener("input", applyFilters);
  ui.reset.addEventListener("click", () => {
    state.domain = "";
    ui.search.value = "";
    applyFilters();
  });
  ui.edit.addEventListener("click", () => {
    if (state.selected === null) return;
    window.location.assign("/security-nfrs/manage?key=" + encodeURIComponent(state.selected));
  });

  // The remembered panel states hold before the catalog arrives.
  setFiltersCollapsed(storage.get(FILTERS_COLLAPSED_KEY) === "1", false);
  setDetailCollapsed(storage.get(DETAIL_COLLAPSED_KEY) === "1", false);
  load();
})();
