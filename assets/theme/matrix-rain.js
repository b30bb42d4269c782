// The "matrix" backdrop: columns of glyphs falling behind the page on the
// canvas "matrix-rain". Loaded by the theme switcher only when the theme is
// chosen; `start` and `stop` switch it from then on.
"use strict";
(function () {
  if (window.VeskRain) return;

  const CELL = 16; // glyph cell, CSS pixels
  const OPACITY = 0.18; // of the canvas: the rain stays behind the text
  const FPS = 12; // redraws per second: slow enough to read as rain, cheap
  const TRAIL_FADE = 0.08; // black laid over each frame, so glyphs fade into trails
  // The 46 katakana of the basic syllabary, ア to ン in table order, then 0 to 9.
  const GLYPHS = "アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲン0123456789";
  const HEAD = "rgba(140, 255, 170, 0.85)";
  const TAIL = "rgba(0, 255, 65, 0.55)";

  let canvas = null;
  let ctx = null;
  let width = 0;
  let height = 0;
  let heads = [];
  let timer = 0;
  let running = false;

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
  }

  function glyph() {
    return GLYPHS.charAt(Math.floor(Math.random() * GLYPHS.length));
  }

  function size() {
    const ratio = Math.min(window.devicePixelRatio || 1, 2);
    width = window.innerWidth;
    height = window.innerHeight;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = width + "px";
    canvas.style.height = height + "px";
    // Setting the canvas size resets the context, so the scale comes after it.
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.font = CELL + 'px "Courier New", Courier, monospace';
    ctx.textBaseline = "top";
    const columns = Math.ceil(width / CELL);
    const rows = height / CELL;
    heads = [];
    for (let i = 0; i < columns; i++) heads.push(Math.random() * rows);
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, width, height);
  }

  function tick() {
    ctx.fillStyle = "rgba(0, 0, 0, " + TRAIL_FADE + ")";
    ctx.fillRect(0, 0, width, height);
    // One colour at a time: the head glyphs, then the glyphs above them. A
    // column's two glyphs never overlap, nor do two columns, so the order of
    // drawing changes nothing on screen and saves half the style changes.
    let i;
    ctx.fillStyle = HEAD;
    for (i = 0; i < heads.length; i++) ctx.fillText(glyph(), CELL * i, CELL * heads[i]);
    ctx.fillStyle = TAIL;
    for (i = 0; i < heads.length; i++) ctx.fillText(glyph(), CELL * i, CELL * heads[i] - CELL);
    for (i = 0; i < heads.length; i++) {
      if (CELL * heads[i] > height && Math.random() > 0.975) heads[i] = 0;
      else heads[i] += 1;
    }
  }

  function stillFrame() {
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, width, height);
    const rows = Math.max(1, Math.ceil(height / CELL));
    for (let i = 0; i < heads.length; i++) {
      const n = 4 + Math.floor(Math.random() * 11);
      const top = Math.floor(Math.random() * rows);
      for (let j = 0; j < n; j++) {
        ctx.fillStyle = "rgba(0, 255, 65, " + (0.75 - (0.5 * j) / n) + ")";
        ctx.fillText(glyph(), CELL * i, CELL * (top + j));
      }
    }
  }

  function startTimer() {
    if (timer || document.hidden) return;
    timer = window.setInterval(tick, 1000 / FPS);
  }

  function stopTimer() {
    if (!timer) return;
    window.clearInterval(timer);
    timer = 0;
  }

  function onResize() {
    size();
    if (running && reducedMotion()) stillFrame();
  }

  function onVisibility() {
    if (document.hidden) stopTimer();
    else if (running && !reducedMotion()) startTimer();
  }

  function start() {
    if (running) return;
    if (!canvas) {
      const found = document.getElementById("matrix-rain");
      if (!found) return;
      canvas = found;
      ctx = canvas.getContext("2d");
      size();
      window.addEventListener("resize", onResize);
      document.addEventListener("visibilitychange", onVisibility);
    }
    running = true;
    canvas.hidden = false;
    canvas.style.opacity = String(OPACITY);
    if (reducedMotion()) {
      stillFrame();
      return;
    }
    startTimer();
  }

  function stop() {
    running = false;
    stopTimer();
    if (canvas) canvas.hidden = true;
  }

  window.VeskRain = { start: start, stop: stop };
})();
