// The exceptions page: its one state object and the elements it draws into.
// The scripts after this one (the shared exercise script, the scope list,
// the scope file, the rendering) read and change `state`; nothing else
// keeps page state.
"use strict";

const state = {
  items: [], // the Security NFRs as "/security-nfrs/data" answered them, in that order
  step: "scope", // "scope" or "exceptions"
  scope: new Set(), // trimmed keys in scope
  selected: new Map(), // trimmed key -> the first NFR record with that key: the exception set
  partial: new Set(), // trimmed keys of selected NFRs excepted in part
  descriptions: new Map(), // trimmed key -> description text, as typed (cleaned)
  query: "",
  domain: "",
  viewing: null, // the NFR record the right-hand panel shows on the scope step
  linksByNFRKey: new Map(), // trimmed NFR key -> Set of trimmed requirement identifiers
  requirementsByID: new Map(), // trimmed requirement identifier -> requirement record
  dataLoaded: false, // true once all three catalogs have been read
  // A failed load is not a loaded page: it never writes the address or the
  // tab's storage, which would wipe the exercise the tab still keeps.
  loadFailed: false,
};

const els = {
  scopeStepBtn: document.getElementById("scopeStepBtn"),
  exceptionsStepBtn: document.getElementById("exceptionsStepBtn"),
  scopeSummary: document.getElementById("scopeSummary"),
  searchInput: document.getElementById("searchInput"),
  domainFilter: document.getElementById("domainFilter"),
  selectFilteredBtn: document.getElementById("selectFilteredBtn"),
  clearFilteredBtn: document.getElementById("clearFilteredBtn"),
  exportScopeBtn: document.getElementById("exportScopeBtn"),
  importScopeBtn: document.getElementById("importScopeBtn"),
  importScopeFile: document.getElementById("importScopeFile"),
  status: document.getElementById("status"),
  nfrList: document.getElementById("nfrList"),
  selectedBar: document.getElementById("selectedBar"),
  selectedCount: document.getElementById("selectedCount"),
  openDetailsBtn: document.getElementById("openDetailsBtn"),
  printDetailsBtn: document.getElementById("printDetailsBtn"),
  clearAllBtn: document.getElementById("clearAllBtn"),
  selectedList: document.getElementById("selectedList"),
};
