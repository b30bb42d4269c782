// What the requirement pages share: the family names, the shown type, the
// appendix fields in their shown order, and which Security NFRs the link
// table links to one requirement. Needs page_common.js (VeskPage) before it.
"use strict";

const VeskRequirements = (() => {
  // The 20 NIST SP 800-53 families; the server's table has the same names.
  const FAMILY_NAMES = new Map([
    ["AC", "Access Control"],
    ["AT", "Awareness and Training"],
    ["AU", "Audit and Accountability"],
    ["CA", "Assessment, Authorization, and Monitoring"],
    ["CM", "Configuration Management"],
    ["CP", "Contingency Planning"],
    ["IA", "Identification and Authentication"],
    ["IR", "Incident Response"],
    ["MA", "Maintenance"],
    ["MP", "Media Protection"],
    ["PE", "Physical and Environmental Protection"],
    ["PL", "Planning"],
    ["PM", "Program Management"],
    ["PS", "Personnel Security"],
    ["PT", "Personally Identifiable Information Processing and Transparency"],
    ["RA", "Risk Assessment"],
    ["SA", "System and Services Acquisition"],
    ["SC", "System and Communications Protection"],
    ["SI", "System and Information Integrity"],
    ["SR", "Supply Chain Risk Management"],
  ]);

  // The mapping baselines in the order the pages list them.
  const BASELINES = ["Low", "Moderate", "High", "Privacy"];

  const text = (value) => (value == null ? "" : String(value));

  // The family's name, else the code itself, else "Unknown family".
  function familyName(code) {
    return FAMILY_NAMES.get(text(code).trim().toUpperCase()) || text(code) || "Unknown family";
  }

  // "Control Enhancement" shows as "Requirement Enhancement"; no type as "Requirement".
  function shownType(type) {
    return (text(type).trim() || "Control").replace(/^control/i, "Requirement");
  }

  // Names compared without regard to letter case or accents.
  const byName = new Intl.Collator(undefined, { sensitivity: "base" });

  // The appendix as [name, value] pairs in the order the pages show them.
  function appendixFields(appendix) {
    if (!appendix || typeof appendix !== "object" || Array.isArray(appendix)) return [];
    return Object.entries(appendix).sort((a, b) => byName.compare(a[0], b[0]));
  }

  // An appendix value as the pages show it: a string as it is, null as
  // nothing, anything else as JSON indented by two spaces.
  function valueText(value) {
    if (typeof value === "string") return value;
    if (value === null || value === undefined) return "";
    return JSON.stringify(value, null, 2);
  }

  // The pieces of a "Functional Requirements" text: one per line or semicolon.
  function functionalBullets(value) {
    return text(value)
      .replace(/\r\n?/g, "\n")
      .split(/[\n;]+/)
      .map((piece) => piece.trim())
      .filter((piece) => piece !== "");
  }

  function leadingNumber(id) {
    const match = /^\s*(-?\d+(?:\.\d+)?)/.exec(text(id));
    return match ? parseFloat(match[1]) : null;
  }

  const numericAware = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

  // NFR identifiers that both begin with different numbers go by number,
  // others with numeric-aware, case-insensitive comparison.
  function byNFRID(a, b) {
    const na = leadingNumber(a.nfr_id);
    const nb = leadingNumber(b.nfr_id);
    if (na !== null && nb !== null && na !== nb) return na - nb;
    return numericAware.compare(text(a.nfr_id), text(b.nfr_id));
  }

  // The link rows naming the requirement `id`, one per Security NFR (its
  // first row), in NFR identifier order. An NFR is known by its key, else its
  // identifier, else its summary; a Set, since any text may be a key.
  function linkedNFRs(rows, id) {
    const wanted = text(id).trim().toUpperCase();
    const seen = new Set();
    const picked = [];
    for (const row of Array.isArray(rows) ? rows : []) {
      if (!row || row.matched !== true) continue;
      if (text(row.requirement_id).trim().toUpperCase() !== wanted) continue;
      const who = text(row.nfr_key).trim() || text(row.nfr_id).trim() || text(row.nfr_summary).trim();
      if (who === "" || seen.has(who)) continue;
      seen.add(who);
      picked.push(row);
    }
    return picked.sort(byNFRID);
  }

  // One block per linked NFR: its summary in bold and its domain, a link to
  // its detail page (new tab) when it has a key.
  function linkedNFRBlocks(picked) {
    const { el } = VeskPage;
    return picked.map((row) => {
      const summary = text(row.nfr_summary).trim() === "" ? "No summary" : text(row.nfr_summary);
      const domain = text(row.nfr_domain).trim() === "" ? "N/A" : text(row.nfr_domain);
      const inner = [el("strong", { text: summary }), el("div", { class: "nfr-meta", text: "Domain: " + domain })];
      const key = text(row.nfr_key).trim();
      if (key === "") return el("div", { class: "nfr-link" }, inner);
      return el("a", {
        class: "nfr-link",
        href: "/security-nfrs/detail/" + encodeURIComponent(key),
        target: "_blank",
        rel: "noopener",
      }, inner);
    });
  }

  // Fills `box` with the Security NFRs linked to `id`, or "No linked Security NFRs.".
  function showLinkedNFRs(box, rows, id) {
    const picked = linkedNFRs(rows, id);
    if (picked.length === 0) {
      box.replaceChildren(VeskPage.el("p", { class: "empty", text: "No linked Security NFRs." }));
      return;
    }
    box.replaceChildren(...linkedNFRBlocks(picked));
  }

  return {
    FAMILY_NAMES,
    BASELINES,
    familyName,
    shownType,
    appendixFields,
    valueText,
    functionalBullets,
    linkedNFRs,
    showLinkedNFRs,
  };
})();
