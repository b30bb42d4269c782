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

  let ctx = null;
  let width = 0;
  let height = 0;
  let heads = [];

  function glyph() {
    return GLYPHS.charAt(Math.floor(Math.random() * GLYPHS.length));
  }

  function size(context, w, h) {
    ctx = context;
    width = w;
    height = h;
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

  // A fixed timer rather than animation frames: the rain falls one cell a
  // redraw, whatever the display's rate.
  window.VeskRain = window.VeskBackdrop.create({
    id: "matrix-rain",
    opacity: OPACITY,
    fps: FPS,
    timer: true,
    size,
    frame: tick,
    still: stillFrame,
  });
})();
