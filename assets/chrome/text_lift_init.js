// Applies the saved text contrast before the body is drawn. Only whole
// decimal digits count ("150px" is no step); the contrast button's script
// settles the value on one of its steps once the page has loaded.
"use strict";
(function () {
  let saved;
  try {
    saved = window.localStorage.getItem("vesk-text-lift");
  } catch (e) {
    saved = null;
  }
  const text = saved == null ? "" : String(saved).trim();
  if (!/^[0-9]+$/.test(text)) return;
  const value = Number(text);
  if (!isFinite(value) || value <= 100) return;
  document.documentElement.style.setProperty("--text-lift", (Math.min(value, 175) - 100) + "%");
})();
