// A plain report address comes back to the exercise last set in this tab.
/* global storedExercise */
"use strict";
(function () {
  if (window.location.search !== "") return;
  const stored = storedExercise();
  if (stored) window.location.replace(window.location.pathname + "?" + stored);
})();
