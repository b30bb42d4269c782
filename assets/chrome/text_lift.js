// The "Aa" button: steps the text contrast through 100, 125, 150 and 175 per
// cent and remembers the step. Storage that refuses to be read or written
// leaves the button stepping for this page alone.
(function () {
  "use strict";
  if (window.__globalTextLiftInit) return;
  window.__globalTextLiftInit = true;

  var KEY = "vesk-text-lift";
  var STEPS = [100, 125, 150, 175];
  var button = document.getElementById("global-text-lift");
  if (!button) return;
  // It is drawn at the top bar's right end (fixed); placed right after the
  // bar, it also comes there in the tab order, before the page's content.
  var top = document.getElementById("globalTopbar");
  if (top && top.parentNode === document.body) document.body.insertBefore(button, top.nextSibling);

  var storageWorks = true;
  var current = 100;

  // The stored step as a number, NaN when it is not whole decimal digits.
  function readStep() {
    if (!storageWorks) return current;
    var saved;
    try {
      saved = window.localStorage.getItem(KEY);
    } catch (e) {
      storageWorks = false;
      return current;
    }
    var text = saved == null ? "" : String(saved).trim();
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
    var label = "Text contrast " + value + "%";
    button.title = label;
    button.setAttribute("aria-label", label + ", click to change");
  }

  var initial = readStep();
  apply(STEPS.indexOf(initial) >= 0 ? initial : 100);

  button.addEventListener("click", function () {
    var position = STEPS.indexOf(readStep());
    if (position < 0) position = 0;
    var next = STEPS[(position + 1) % STEPS.length];
    storeStep(next);
    apply(next);
  });
})();
