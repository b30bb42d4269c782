// The "Aa" button: steps the text contrast through 100, 125, 150 and 175 per
// cent and remembers the step. Storage that refuses to be read or written
// leaves the button stepping for this page alone.
"use strict";
(function () {
  if (window.__globalTextLiftInit) return;
  window.__globalTextLiftInit = true;

  const KEY = "vesk-text-lift";
  const STEPS = [100, 125, 150, 175];
  const button = document.getElementById("global-text-lift");
  if (!button) return;
  // It is drawn at the top bar's right end (fixed); placed right after the
  // bar, it also comes there in the tab order, before the page's content.
  const top = document.getElementById("globalTopbar");
  if (top && top.parentNode === document.body) document.body.insertBefore(button, top.nextSibling);

  let storageWorks = true;
  let current = 100;

  // The stored step as a number, NaN when it is not whole decimal digits.
  function readStep() {
    if (!storageWorks) return current;
    let saved;
    try {
      saved = window.localStorage.getItem(KEY);
    } catch (e) {
      storageWorks = false;
      return current;
    }
    const text = saved == null ? "" : String(saved).trim();
    return /^[0-9]+$/.test(text) ? Number(text) : NaN;
  }

  function storeStep(value) {
    if (!storageWorks) return;
    try {
      window.localStorage.setItem(KEY, String(value));
    } catch (e) {
      storageWorks = false;
    }
  }

  function apply(value) {
    current = value;
    document.documentElement.style.setProperty("--text-lift", value - 100 + "%");
    const label = "Text contrast " + value + "%";
    button.title = label;
    button.setAttribute("aria-label", label + ", click to change");
  }

  const initial = readStep();
  apply(STEPS.indexOf(initial) >= 0 ? initial : 100);

  button.addEventListener("click", function () {
    let position = STEPS.indexOf(readStep());
    if (position < 0) position = 0;
    const next = STEPS[(position + 1) % STEPS.length];
    storeStep(next);
    apply(next);
  });
})();
