// Applies the saved theme before the body is drawn, so a page never flashes
// dark first. Storage that refuses to be read leaves the dark theme.
"use strict";
(function () {
  let saved;
  try {
    saved = window.localStorage.getItem("vesk-theme");
  } catch (e) {
    saved = null;
  }
  if (saved === "cream" || saved === "matrix" || saved === "tron") {
    document.documentElement.setAttribute("data-theme", saved);
  }
})();
