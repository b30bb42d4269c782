// Fills the linked Security NFRs of the requirement detail page from the link table.
"use strict";
(() => {
  window.addEventListener("load", async () => {
    const box = document.getElementById("linkedNFRs");
    if (!box) return;
    const main = document.querySelector("main");
    const id = String((main && main.getAttribute("data-requirement-id")) || "").trim();
    if (!id) {
      box.textContent = "No requirement ID available.";
      return;
    }
    try {
      const rows = await VeskPage.getJSON("/security-nfrs/links/data");
      VeskRequirements.showLinkedNFRs(box, rows, id);
    } catch (error) {
      box.textContent = "Failed to load linked Security NFRs: " + ((error && error.message) || "unknown error");
    }
  });
})();
