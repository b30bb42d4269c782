// Fills the linked Security NFRs of the requirement detail page from the link table.
(function () {
  "use strict";
  function esc(value) {
    return String(value == null ? "" : value)
      .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }
  function leadingNumber(text) {
    var m = /^\s*(-?\d+(?:\.\d+)?)/.exec(text || "");
    return m ? parseFloat(m[1]) : null;
  }
  function byID(a, b) {
    var na = leadingNumber(a.nfr_id), nb = leadingNumber(b.nfr_id);
    if (na !== null && nb !== null && na !== nb) return na - nb;
    return String(a.nfr_id || "").localeCompare(String(b.nfr_id || ""), undefined, { numeric: true, sensitivity: "base" });
  }
  function render(box, rows, id) {
    var seen = {}, picked = [];
    rows.forEach(function (row) {
      if (!row.matched || String(row.requirement_id || "").trim().toUpperCase() !== id) return;
      var who = String(row.nfr_key || "").trim() || String(row.nfr_id || "").trim() || String(row.nfr_summary || "").trim();
      if (!who || seen[who]) return;
      seen[who] = true;
      picked.push(row);
    });
    picked.sort(byID);
    if (picked.length === 0) { box.textContent = "No linked Security NFRs."; return; }
    box.innerHTML = picked.map(function (row) {
      var inner = "<strong>" + esc(row.nfr_summary || "No summary") + "</strong>" +
        "<div class=\"nfr-meta\">Domain: " + esc(row.nfr_domain || "N/A") + "</div>";
      var key = String(row.nfr_key || "");
      if (key) {
        return "<a class=\"nfr-link\" target=\"_blank\" rel=\"noopener\" href=\"/security-nfrs/detail/" +
          esc(encodeURIComponent(key)) + "\">" + inner + "</a>";
      }
      return "<div class=\"nfr-link\">" + inner + "</div>";
    }).join("");
  }
  window.addEventListener("load", function () {
    var box = document.getElementById("linkedNFRs");
    var main = document.querySelector("main");
    var id = String((main && main.getAttribute("data-requirement-id")) || "").trim().toUpperCase();
    if (!box) return;
    if (!id) { box.textContent = "No requirement ID available."; return; }
    fetch("/security-nfrs/links/data")
      .then(function (res) {
        if (!res.ok) throw new Error("HTTP " + res.status);
        return res.json();
      })
      .then(function (rows) { render(box, Array.isArray(rows) ? rows : [], id); })
      .catch(function (err) {
        box.textContent = "Failed to load linked Security NFRs: " + ((err && err.message) || "unknown error");
      });
  });
})();
