// The "tron" backdrop: light cycles racing along the theme's 40px grid on
// the canvas "light-cycles", turning at right angles and leaving walls of
// light that fade. A cycle that runs into a wall breaks into fragments and
// comes back in from an edge. Loaded by the theme switcher only when the
// theme is chosen; `start` and `stop` switch it from then on.
"use strict";
(function () {
  if (window.VeskCycles) return;

  const CELL = 40; // grid cell, CSS pixels: the grid of the "tron" background
  const COUNT = 4; // cycles
  const OPACITY = 0.42; // of the canvas
  const SPEED = 7; // cells per second
  const TRAIL_LIFE = 5.5; // seconds a wall of light stands
  const TURN_CHANCE = 0.16; // turning unprompted at a junction
  const BLIND_CHANCE = 0.25; // not avoiding a wall of light ahead
  const RESPAWN_DELAY = 1.4; // seconds before a broken cycle comes back
  const FPS = 30; // most frames drawn per second
  const FRAGMENTS = 26;
  // A longer pause between frames (a background tab, a sleeping machine)
  // counts as this much, so that no cycle passes through a wall.
  const MAX_STEP = 0.1;
  // Walls gone dark cost nothing, since every read compares with the clock;
  // they are only swept out when the map grows past this.
  const WALL_PRUNE = 4000;
  const STILL_FRAMES = 160;
  // The browser's frames come at its display's rate with some jitter: two
  // 60 Hz frames are 1/30 s apart give or take a little, and a strict
  // comparison would skip every third one instead of every second.
  const FRAME_SLACK = 0.004;

  const CYAN = [24, 230, 255];
  const ORANGE = [255, 122, 26];
  const DX = [1, 0, -1, 0]; // 0 right, 1 down, 2 left, 3 up
  const DY = [0, 1, 0, -1];

  let ctx = null;
  let width = 0;
  let height = 0;
  let cols = 1;
  let rows = 1;
  let cycles = [];
  let fragments = [];
  let ghosts = [];
  let walls = new Map();
  let clock = 0;

  function randomBelow(n) {
    return Math.floor(Math.random() * n);
  }

  function rgba(colour, alpha) {
    return "rgba(" + colour[0] + ", " + colour[1] + ", " + colour[2] + ", " + alpha + ")";
  }

  // --- the arena ----------------------------------------------------------

  // The outermost grid lines are the arena's wall.
  function inside(x, y) {
    return x >= 1 && x < cols && y >= 1 && y < rows;
  }

  function blocked(x, y) {
    if (!inside(x, y)) return true;
    const dark = walls.get(x + "," + y);
    return dark !== undefined && dark > clock;
  }

  // Enters on a random edge, heading inwards.
  function spawn(cycle) {
    const edge = randomBelow(4);
    if (edge === 0) {
      cycle.x = 0;
      cycle.y = 1 + randomBelow(Math.max(1, rows - 1));
      cycle.dir = 0;
    } else if (edge === 1) {
      cycle.y = 0;
      cycle.x = 1 + randomBelow(Math.max(1, cols - 1));
      cycle.dir = 1;
    } else if (edge === 2) {
      cycle.x = cols;
      cycle.y = 1 + randomBelow(Math.max(1, rows - 1));
      cycle.dir = 2;
    } else {
      cycle.y = rows;
      cycle.x = 1 + randomBelow(Math.max(1, cols - 1));
      cycle.dir = 3;
    }
    // The old wall keeps fading on its own while the cycle starts afresh.
    if (cycle.trail.length > 1) ghosts.push({ colour: cycle.colour, trail: cycle.trail });
    cycle.alive = true;
    cycle.step = 0;
    cycle.trail = [{ x: cycle.x, y: cycle.y, t: clock }];
  }

  function breakCycle(cycle) {
    cycle.alive = false;
    cycle.back = clock + RESPAWN_DELAY;
    for (let i = 0; i < FRAGMENTS; i++) {
      const angle = Math.random() * Math.PI * 2;
      const speed = 40 + Math.random() * 160;
      fragments.push({
        x: cycle.x * CELL,
        y: cycle.y * CELL,
        vx: Math.cos(angle) * speed,
        vy: Math.sin(angle) * speed,
        size: 2 + Math.random() * 4,
        born: clock,
        life: 0.6 + Math.random() * 0.7,
        colour: cycle.colour,
      });
    }
  }

  function arrive(cycle) {
    walls.set(cycle.x + "," + cycle.y, clock + TRAIL_LIFE);
    cycle.trail.push({ x: cycle.x, y: cycle.y, t: clock });
    let dir = cycle.dir;
    if (Math.random() < TURN_CHANCE) dir = (cycle.dir + (Math.random() < 0.5 ? 1 : 3)) % 4;
    const nx = cycle.x + DX[dir];
    const ny = cycle.y + DY[dir];
    if (blocked(nx, ny)) {
      const open = [];
      const choices = [cycle.dir, (cycle.dir + 3) % 4, (cycle.dir + 1) % 4];
      for (let i = 0; i < choices.length; i++) {
        const d = choices[i];
        if (!blocked(cycle.x + DX[d], cycle.y + DY[d])) open.push(d);
      }
      // The arena's edge is always avoided when there is a way; a wall of
      // light is missed one time in four.
      if (open.length > 0 && (!inside(nx, ny) || Math.random() > BLIND_CHANCE)) {
        dir = open[randomBelow(open.length)];
      } else {
        breakCycle(cycle);
        return;
      }
    }
    cycle.dir = dir;
  }

  function dropOld(trail) {
    while (trail.length > 1 && clock - trail[0].t > TRAIL_LIFE) trail.shift();
  }

  function advance(dt) {
    clock += dt;
    let i;
    for (i = 0; i < cycles.length; i++) {
      const cycle = cycles[i];
      if (!cycle.alive) {
        if (clock >= cycle.back) {
          spawn(cycle);
          arrive(cycle);
        }
      } else {
        cycle.step += SPEED * dt;
        while (cycle.alive && cycle.step >= 1) {
          cycle.step -= 1;
          cycle.x += DX[cycle.dir];
          cycle.y += DY[cycle.dir];
          arrive(cycle);
        }
      }
    }
    for (i = 0; i < cycles.length; i++) dropOld(cycles[i].trail);
    const kept = [];
    for (i = 0; i < ghosts.length; i++) {
      dropOld(ghosts[i].trail);
      if (ghosts[i].trail.length > 1) kept.push(ghosts[i]);
    }
    ghosts = kept;
    fragments = fragments.filter(function (f) {
      return clock - f.born <= f.life;
    });
    if (walls.size > WALL_PRUNE) {
      walls.forEach(function (dark, cell) {
        if (dark <= clock) walls.delete(cell);
      });
    }
  }

  // --- drawing --------------------------------------------------------------

  function drawTrail(colour, trail) {
    for (let i = 1; i < trail.length; i++) {
      const a = trail[i - 1];
      const b = trail[i];
      const f = Math.max(0, 1 - (clock - b.t) / TRAIL_LIFE);
      if (f <= 0 || (a.x === b.x && a.y === b.y)) continue;
      ctx.beginPath();
      ctx.moveTo(a.x * CELL, a.y * CELL);
      ctx.lineTo(b.x * CELL, b.y * CELL);
      // The glow: a wide faint stroke under a thin bright one.
      ctx.lineWidth = 7;
      ctx.strokeStyle = rgba(colour, 0.18 * f);
      ctx.stroke();
      ctx.lineWidth = 2;
      ctx.strokeStyle = rgba(colour, 0.95 * f);
      ctx.stroke();
    }
  }

  function draw() {
    ctx.clearRect(0, 0, width, height);
    ctx.lineCap = "butt";
    let i;
    for (i = 0; i < ghosts.length; i++) drawTrail(ghosts[i].colour, ghosts[i].trail);
    for (i = 0; i < cycles.length; i++) {
      const cycle = cycles[i];
      drawTrail(cycle.colour, cycle.trail);
      if (!cycle.alive) continue;
      const end = cycle.trail[cycle.trail.length - 1];
      const hx = (cycle.x + DX[cycle.dir] * cycle.step) * CELL;
      const hy = (cycle.y + DY[cycle.dir] * cycle.step) * CELL;
      ctx.beginPath();
      ctx.moveTo(end.x * CELL, end.y * CELL);
      ctx.lineTo(hx, hy);
      ctx.lineWidth = 2;
      ctx.strokeStyle = rgba(cycle.colour, 0.95);
      ctx.stroke();
      const glow = ctx.createRadialGradient(hx, hy, 0, hx, hy, 16);
      glow.addColorStop(0, "rgba(255, 255, 255, 0.95)");
      glow.addColorStop(0.25, rgba(cycle.colour, 0.8));
      glow.addColorStop(1, rgba(cycle.colour, 0));
      ctx.fillStyle = glow;
      ctx.beginPath();
      ctx.arc(hx, hy, 16, 0, Math.PI * 2);
      ctx.fill();
    }
    for (i = 0; i < fragments.length; i++) {
      const p = fragments[i];
      const age = clock - p.born;
      ctx.fillStyle = rgba(p.colour, 1 - age / p.life);
      ctx.fillRect(p.x + p.vx * age, p.y + p.vy * age, p.size, p.size);
    }
  }

  // --- the race -------------------------------------------------------------

  // The cycles come in one after the other, 0.6 s apart.
  function reset() {
    clock = 0;
    walls = new Map();
    fragments = [];
    ghosts = [];
    cycles = [];
    for (let i = 0; i < COUNT; i++) {
      cycles.push({ colour: i % 2 === 0 ? CYAN : ORANGE, x: 0, y: 0, dir: 0, step: 0, alive: false, back: i * 0.6, trail: [] });
    }
  }

  // A resize restarts the race on the new grid.
  function size(context, w, h) {
    ctx = context;
    width = w;
    height = h;
    cols = Math.max(1, Math.ceil(width / CELL));
    rows = Math.max(1, Math.ceil(height / CELL));
    reset();
  }

  // The race about 5.3 s in, without the fragments of the moment.
  function stillFrame() {
    reset();
    for (let i = 0; i < STILL_FRAMES; i++) advance(1 / FPS);
    fragments = [];
    draw();
  }

  function frame(seconds) {
    advance(seconds);
    draw();
  }

  window.VeskCycles = window.VeskBackdrop.create({
    id: "light-cycles",
    opacity: OPACITY,
    fps: FPS,
    maxStep: MAX_STEP,
    slack: FRAME_SLACK,
    size,
    frame,
    still: stillFrame,
  });
})();
