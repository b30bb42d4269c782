// Owns the theme in the browser: `__veskTheme.set` switches it (the
// appearance page calls it), and the animated backdrops of "matrix" and
// "tron" are loaded from the server only when their theme is chosen.
"use strict";
(function () {
  if (window.__globalThemeInit) return;
  window.__globalThemeInit = true;

  const KEY = "vesk-theme";
  const ENGINES = {
    matrix: { src: "/theme/matrix-rain.js", global: "VeskRain" },
    tron: { src: "/theme/lightcycles.js", global: "VeskCycles" },
  };
  // Themes whose engine script has been asked for. A script is asked for at
  // most once per page: a second copy arriving later would be a second
  // engine drawing on the same canvas that `stop` never reaches.
  const requested = {};

  function engineOf(theme) {
    return Object.prototype.hasOwnProperty.call(ENGINES, theme) ? ENGINES[theme] : null;
  }

  function current() {
    return document.documentElement.getAttribute("data-theme") || "dark";
  }

  function startEngine(theme) {
    const engine = engineOf(theme);
    if (!engine) return;
    const running = window[engine.global];
    if (running) {
      running.start();
      return;
    }
    if (requested[theme]) return;
    requested[theme] = true;
    const script = document.createElement("script");
    script.src = engine.src;
    // The theme may have changed while the script was on its way.
    script.onload = function () {
      const loaded = window[engine.global];
      if (loaded && current() === theme) loaded.start();
    };
    document.head.appendChild(script);
  }

  function set(theme) {
    theme = String(theme);
    try {
      window.localStorage.setItem(KEY, theme);
    } catch (e) {
      // Storage that refuses: the theme still applies, for this page only.
    }
    if (theme === "dark") document.documentElement.removeAttribute("data-theme");
    else document.documentElement.setAttribute("data-theme", theme);
    for (const name in ENGINES) {
      const engine = window[ENGINES[name].global];
      if (engine) engine.stop();
    }
    startEngine(theme);
  }

  window.__veskTheme = { current: current, set: set };
  startEngine(current());
})();
