// The exception detail page: the elements it draws into and what its
// drawing shares with the shared exercise script, which follows this part
// and reads `threatDisplayOrder`.
"use strict";

const els = {
  backLink: document.getElementById("backLink"),
  printBtn: document.getElementById("printBtn"),
  summary: document.getElementById("summary"),
  detailList: document.getElementById("detailList"),
};

// The six STRIDE threats lead every threat list, in this order.
const threatDisplayOrder = [
  "Spoofing",
  "Tampering",
  "Repudiation",
  "Information Disclosure",
  "Denial of Service",
  "Elevation of Privilege",
];

// Cards are built with DOM calls, so no catalog text is ever parsed as
// markup; the escaping is here for a text that must go into markup.
const escapeHTML = VeskPage.escapeHTML;

function detailText(value) {
  return value === undefined || value === null ? "" : String(value);
}

// The trimmed text, or "N/A" when blank.
function textOrNA(value) {
  const text = detailText(value).trim();
  return text === "" ? "N/A" : text;
}
