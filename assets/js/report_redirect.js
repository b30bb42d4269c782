// A plain report address comes back to the exercise last set in this tab.
(function () {
  if (window.location.search !== "") return;
  var stored = storedExercise();
  if (stored) window.location.replace(window.location.pathname + "?" + stored);
})();
