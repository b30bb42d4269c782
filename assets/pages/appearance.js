// The theme chooser: shows the theme in force and hands a new choice to the
// chrome's theme switcher, which stores and applies it. Without the switcher
// (a page served without the chrome) the choices do nothing.
"use strict";
(function () {
  function switcher() {
    const theme = window.__veskTheme;
    return theme && typeof theme.set === "function" ? theme : null;
  }
  function start() {
    const radios = document.querySelectorAll('input[type="radio"][name="theme"]');
    const theme = switcher();
    const current = theme ? (typeof theme.current === "function" ? theme.current() : theme.current) : null;
    for (let i = 0; i < radios.length; i++) {
      radios[i].checked = radios[i].value === current;
      radios[i].addEventListener("change", function (event) {
        const now = switcher();
        if (now && event.target.checked) now.set(event.target.value);
      });
    }
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
