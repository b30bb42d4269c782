// What the two themed backdrops share, served in front of each engine's own
// script: the canvas at the window's size and pixel ratio (up to 2), the loop
// that redraws it, held while the page is hidden, and one still picture
// instead of the loop under reduced motion. A second engine's copy finds the
// first and leaves it.
"use strict";
(function () {
  if (window.VeskBackdrop) return;

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
  }

  // An engine's `start` and `stop`. `engine` names its canvas (`id`), its
  // `opacity` and its redraws per second (`fps`), and draws:
  //   size(ctx, width, height)  the canvas has just taken the window's size
  //   frame(seconds)            one redraw; the time since the last
  //   still()                   the picture shown under reduced motion
  // By default it redraws on the browser's animation frames, at most `fps`
  // a second, a long pause counting as `maxStep` seconds and a frame
  // `slack` seconds early counting as due. With `timer` set it redraws by a
  // fixed timer `fps` times a second instead, each redraw one step.
  function create(engine) {
    const maxStep = engine.maxStep || Infinity;
    const slack = engine.slack || 0;
    let canvas = null;
    let ctx = null;
    let running = false;
    let timer = 0;
    let frame = 0;
    let last = 0;

    function size() {
      const ratio = Math.min(window.devicePixelRatio || 1, 2);
      const width = window.innerWidth;
      const height = window.innerHeight;
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
      canvas.style.width = width + "px";
      canvas.style.height = height + "px";
      // Setting the canvas size resets the context, so the scale comes after it.
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      engine.size(ctx, width, height);
    }

    function onFrame(now) {
      frame = 0;
      if (!running) return;
      frame = window.requestAnimationFrame(onFrame);
      const passed = (now - last) / 1000;
      if (passed < 1 / engine.fps - slack) return;
      last = now;
      engine.frame(Math.min(passed, maxStep));
    }

    function startLoop() {
      if (timer || frame || document.hidden) return;
      if (engine.timer) {
        timer = window.setInterval(() => engine.frame(1 / engine.fps), 1000 / engine.fps);
        return;
      }
      last = window.performance.now();
      frame = window.requestAnimationFrame(onFrame);
    }

    function stopLoop() {
      if (timer) window.clearInterval(timer);
      if (frame) window.cancelAnimationFrame(frame);
      timer = 0;
      frame = 0;
    }

    function onResize() {
      size();
      if (running && reducedMotion()) engine.still();
    }

    function onVisibility() {
      if (document.hidden) stopLoop();
      else if (running && !reducedMotion()) startLoop();
    }

    function start() {
      if (running) return;
      if (!canvas) {
        const found = document.getElementById(engine.id);
        if (!found) return;
        canvas = found;
        ctx = canvas.getContext("2d");
        size();
        window.addEventListener("resize", onResize);
        document.addEventListener("visibilitychange", onVisibility);
      }
      running = true;
      canvas.hidden = false;
      canvas.style.opacity = String(engine.opacity);
      if (reducedMotion()) {
        engine.still();
        return;
      }
      startLoop();
    }

    function stop() {
      running = false;
      stopLoop();
      if (canvas) canvas.hidden = true;
    }

    return { start, stop };
  }

  window.VeskBackdrop = { create };
})();
