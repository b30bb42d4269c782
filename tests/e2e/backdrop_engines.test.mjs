// The two backdrop engines in node: each script runs in a vm with a fake
// window, a canvas whose context records every call, a seeded Math.random
// and frame and timer times chosen by the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';

import { repoRoot } from './harness.mjs';

// Each engine is served behind the code the two share.
const sharedSource = readFileSync(join(repoRoot, 'assets', 'theme', 'backdrop.js'), 'utf8');
const rainSource = readFileSync(join(repoRoot, 'assets', 'theme', 'matrix-rain.js'), 'utf8');
const cyclesSource = readFileSync(join(repoRoot, 'assets', 'theme', 'lightcycles.js'), 'utf8');

const KATAKANA = 'アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲン';

function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A context that records each call with the styles in force.
function recordingContext() {
  const calls = [];
  const state = { fillStyle: '#000', strokeStyle: '#000', lineWidth: 1, lineCap: 'butt', font: '', textBaseline: '' };
  const ctx = new Proxy({}, {
    get(_, name) {
      if (name in state) return state[name];
      if (name === 'createRadialGradient') {
        return (...args) => {
          const gradient = { args, stops: [], addColorStop(at, colour) { this.stops.push([at, colour]); } };
          calls.push({ op: name, args, gradient });
          return gradient;
        };
      }
      return (...args) => { calls.push({ op: name, args, ...state }); };
    },
    set(_, name, value) {
      state[name] = value;
      calls.push({ op: `set ${String(name)}`, args: [value] });
      return true;
    },
  });
  return { ctx, calls };
}

// The engine `source` loaded into a fresh page-like global; `id` names its canvas.
function load(source, id, { width = 1280, height = 800, ratio = 1, reduced = false, seed = 7, canvas = true } = {}) {
  const { ctx, calls } = recordingContext();
  const element = { id, hidden: true, style: {}, width: 300, height: 150, getContext: () => ctx };
  const listeners = { window: {}, document: {} };
  const on = (where) => (type, fn) => { (listeners[where][type] ||= []).push(fn); };
  const timers = new Map();
  const frames = new Map();
  let nextId = 1;
  const clock = { now: 0 };
  const document = {
    hidden: false,
    getElementById: (wanted) => (canvas && wanted === id ? element : null),
    addEventListener: on('document'),
  };
  const context = {
    document,
    innerWidth: width,
    innerHeight: height,
    devicePixelRatio: ratio,
    matchMedia: (query) => ({ matches: reduced && query.includes('prefers-reduced-motion: reduce') }),
    addEventListener: on('window'),
    setInterval: (fn, ms) => { const t = nextId++; timers.set(t, { fn, ms }); return t; },
    clearInterval: (t) => { timers.delete(t); },
    requestAnimationFrame: (fn) => { const f = nextId++; frames.set(f, fn); return f; },
    cancelAnimationFrame: (f) => { frames.delete(f); },
    performance: { now: () => clock.now },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext('Math', context).random = seeded(seed);
  vm.runInContext(sharedSource, context);
  vm.runInContext(source, context);
  const fire = (where, type) => { for (const fn of listeners[where][type] || []) fn(); };
  return {
    engine: context.VeskRain || context.VeskCycles,
    window: context,
    document,
    canvas: element,
    calls,
    timers,
    frames,
    clock,
    fire,
    // Runs the animation frames pending at `ms`, as the browser would.
    frameAt(ms) {
      clock.now = ms;
      const due = [...frames.entries()];
      frames.clear();
      for (const [, fn] of due) fn(ms);
    },
    tick() {
      for (const { fn } of [...timers.values()]) fn();
    },
  };
}

// --- the rain ----------------------------------------------------------------

test('the rain draws one column per 16 px of width, rounded up, and scales by the pixel ratio up to 2', () => {
  const cases = [
    // width, height, ratio, columns, canvas width
    [1280, 800, 1, 80, 1280],
    [1281, 800, 1, 81, 1281],
    [1000, 600, 1.5, 63, 1500],
    [17, 40, 3, 2, 34],
  ];
  for (const [width, height, ratio, columns, pixels] of cases) {
    const page = load(rainSource, 'matrix-rain', { width, height, ratio });
    page.engine.start();
    assert.equal(page.canvas.width, pixels, `${width}px at ${ratio}`);
    assert.equal(page.canvas.style.width, `${width}px`);
    const transform = page.calls.find((c) => c.op === 'setTransform');
    assert.deepEqual([...transform.args], [Math.min(ratio, 2), 0, 0, Math.min(ratio, 2), 0, 0]);
    page.calls.length = 0;
    page.tick();
    const texts = page.calls.filter((c) => c.op === 'fillText');
    const xs = [...new Set(texts.map((c) => c.args[1]))].sort((a, b) => a - b);
    assert.deepEqual(xs, Array.from({ length: columns }, (_, i) => 16 * i), `${width}px`);
    assert.equal(texts.length, 2 * columns, 'a head glyph and one above it per column');
    for (const x of xs) {
      const [head, above] = texts.filter((c) => c.args[1] === x);
      assert.equal(head.fillStyle, 'rgba(140, 255, 170, 0.85)');
      assert.equal(above.fillStyle, 'rgba(0, 255, 65, 0.55)');
      assert.equal(above.args[2], head.args[2] - 16);
    }
    const wash = page.calls.find((c) => c.op === 'fillRect');
    assert.deepEqual([...wash.args, wash.fillStyle], [0, 0, width, height, 'rgba(0, 0, 0, 0.08)']);
  }
});

test('the rain falls in the 56 glyphs, 12 times a second, and heads go back to the top only below the window', () => {
  const page = load(rainSource, 'matrix-rain', { width: 320, height: 160 });
  page.engine.start();
  assert.equal(page.canvas.hidden, false);
  assert.equal(page.canvas.style.opacity, '0.18');
  assert.deepEqual([...page.timers.values()].map((t) => t.ms), [1000 / 12]);
  assert.equal(page.calls.find((c) => c.op === 'set font').args[0], '16px "Courier New", Courier, monospace');
  const glyphs = new Set();
  let lastY = null;
  for (let i = 0; i < 400; i += 1) {
    page.calls.length = 0;
    page.tick();
    const heads = page.calls.filter((c) => c.op === 'fillText' && c.fillStyle.startsWith('rgba(140'));
    for (const c of page.calls.filter((c) => c.op === 'fillText')) glyphs.add(c.args[0]);
    const y = heads[0].args[2];
    if (lastY !== null) {
      if (y === 0) assert.ok(lastY > 160, `back to the top from ${lastY}`);
      else assert.equal(y, lastY + 16);
    }
    lastY = y;
  }
  assert.deepEqual([...glyphs].sort(), [...KATAKANA, ...'0123456789'].sort());
  assert.equal(KATAKANA.length, 46);
});

test('the rain starts once, stops outright, and follows the page\'s visibility only while running', () => {
  const page = load(rainSource, 'matrix-rain');
  page.engine.start();
  page.engine.start();
  assert.equal(page.timers.size, 1, 'a second start does nothing more');
  page.document.hidden = true;
  page.fire('document', 'visibilitychange');
  assert.equal(page.timers.size, 0, 'hidden: the timer stops');
  assert.equal(page.canvas.hidden, false);
  page.document.hidden = false;
  page.fire('document', 'visibilitychange');
  assert.equal(page.timers.size, 1, 'shown: it resumes');
  page.engine.stop();
  assert.equal(page.timers.size, 0);
  assert.equal(page.canvas.hidden, true);
  page.document.hidden = true;
  page.fire('document', 'visibilitychange');
  page.document.hidden = false;
  page.fire('document', 'visibilitychange');
  assert.equal(page.timers.size, 0, 'a stopped engine stays stopped');
});

test('under reduced motion the rain is one still field of runs, repainted on resize only', () => {
  const page = load(rainSource, 'matrix-rain', { width: 480, height: 320, reduced: true });
  page.engine.start();
  assert.equal(page.timers.size, 0);
  const texts = page.calls.filter((c) => c.op === 'fillText');
  const columns = new Map();
  for (const c of texts) (columns.get(c.args[1]) || columns.set(c.args[1], []).get(c.args[1])).push(c);
  assert.equal(columns.size, 30);
  for (const run of columns.values()) {
    const n = run.length;
    assert.ok(n >= 4 && n <= 14, `a run of ${n}`);
    run.forEach((c, j) => {
      assert.equal(c.fillStyle, `rgba(0, 255, 65, ${0.75 - (0.5 * j) / n})`);
      assert.equal(c.args[2], run[0].args[2] + 16 * j);
    });
  }
  const before = page.calls.length;
  page.fire('window', 'resize');
  assert.ok(page.calls.slice(before).some((c) => c.op === 'fillText'), 'a resize repaints it');
  assert.equal(page.timers.size, 0);
});

test('an engine without its canvas does nothing', () => {
  for (const [source, id] of [[rainSource, 'matrix-rain'], [cyclesSource, 'light-cycles']]) {
    const page = load(source, id, { canvas: false });
    page.engine.start();
    page.engine.stop();
    assert.equal(page.calls.length, 0);
    assert.equal(page.timers.size + page.frames.size, 0);
  }
});

// --- the light cycles ----------------------------------------------------------

const FRAME_MS = 1000 / 60;

// What one drawn frame shows: the heads' centres and the fragments.
function frameOf(calls) {
  return {
    heads: calls.filter((c) => c.op === 'arc').map((c) => ({ x: c.args[0], y: c.args[1], r: c.args[2] })),
    fragments: calls.filter((c) => c.op === 'fillRect'),
    fresh: calls.filter((c) => c.op === 'fillRect' && / 1\)$/.test(c.fillStyle)).length,
    freshAt: calls.filter((c) => c.op === 'fillRect' && / 1\)$/.test(c.fillStyle)).map((c) => ({ x: c.args[0], y: c.args[1] })),
  };
}

// Runs the cycles at 60 animation frames a second from `fromMs` to `toMs`,
// returning each drawn frame with its time in seconds.
function race(page, fromMs, toMs, out = []) {
  for (let ms = fromMs; ms <= toMs + 1e-9; ms += FRAME_MS) {
    page.calls.length = 0;
    page.frameAt(ms);
    if (page.calls.some((c) => c.op === 'clearRect')) out.push({ t: ms / 1000, ...frameOf(page.calls) });
  }
  return out;
}

function onEdge(head, cols, rows) {
  return head.x === 0 || head.y === 0 || head.x === cols * 40 || head.y === rows * 40;
}

test('four cycles enter one after the other from an edge, heading inwards', () => {
  for (const seed of [1, 2, 3, 4, 5]) {
    const page = load(cyclesSource, 'light-cycles', { width: 1280, height: 800, seed });
    page.engine.start();
    assert.equal(page.canvas.style.opacity, '0.42');
    const frames = race(page, FRAME_MS, 2500);
    const entered = [];
    for (let i = 0; i + 1 < frames.length; i += 1) {
      for (const head of frames[i].heads.filter((h) => onEdge(h, 32, 20))) {
        // The same cycle a frame later: the head nearest to where it came in.
        const next = frames[i + 1].heads.reduce((best, h) =>
          (Math.hypot(h.x - head.x, h.y - head.y) < Math.hypot(best.x - head.x, best.y - head.y) ? h : best));
        const inwards = (head.x === 0 && next.x > 0) || (head.x === 1280 && next.x < 1280)
          || (head.y === 0 && next.y > 0) || (head.y === 800 && next.y < 800);
        assert.ok(inwards, `seed ${seed}: heads inwards from ${head.x},${head.y} to ${next.x},${next.y}`);
        entered.push(frames[i].t);
      }
    }
    entered.splice(4);
    assert.equal(entered.length, 4, `seed ${seed}`);
    entered.forEach((t, k) => assert.ok(t >= 0.6 * k - 1e-9 && t < 0.6 * k + 0.05, `seed ${seed}: cycle ${k} at ${t}`));
  }
});

test('over a minute every head stays on the grid, and each break brings an entry 1.4 s later', () => {
  let breaks = 0;
  for (const [seed, width, height] of [[11, 1280, 800], [12, 640, 360], [13, 200, 120], [14, 1281, 801]]) {
    const cols = Math.ceil(width / 40);
    const rows = Math.ceil(height / 40);
    const page = load(cyclesSource, 'light-cycles', { width, height, seed });
    page.engine.start();
    const frames = race(page, FRAME_MS, 60000);
    // An entry shows as a head on an edge line, or, for a cycle that meets a
    // wall as it comes in, as its fragments thrown from there.
    const entriesAt = frames.map((f) => f.heads.filter((h) => onEdge(h, cols, rows)).length
      + f.freshAt.filter((p) => onEdge(p, cols, rows)).length / 26);
    const due = new Array(frames.length).fill(0);
    for (let i = 0; i < frames.length; i += 1) {
      for (const head of frames[i].heads) {
        assert.ok(head.r === 16 && head.x >= 0 && head.x <= cols * 40 && head.y >= 0 && head.y <= rows * 40,
                  `seed ${seed}: a head at ${head.x},${head.y}`);
      }
      const fresh = frames[i].fresh;
      assert.equal(fresh % 26, 0, `seed ${seed}: a break throws 26 fragments`);
      if (fresh === 0) continue;
      breaks += fresh / 26;
      const back = frames.findIndex((f) => f.t >= frames[i].t + 1.4 - 1e-6);
      if (back < 0) continue;
      // The return lands on the first frame at or past 1.4 s, or the next
      // when the two times are equal but for rounding.
      const slot = entriesAt[back] - due[back] >= fresh / 26 ? back : back + 1;
      if (slot < frames.length) due[slot] += fresh / 26;
    }
    for (let i = 0; i < frames.length; i += 1) {
      assert.ok(entriesAt[i] >= due[i], `seed ${seed}: ${due[i]} cycles due back at ${frames[i].t} s`);
    }
    const total = entriesAt.reduce((a, b) => a + b, 0);
    const returns = due.reduce((a, b) => a + b, 0);
    assert.equal(total, 4 + returns, `seed ${seed}: no entry without a break before it`);
  }
  assert.ok(breaks > 10, `breaks happened (${breaks})`);
});

test('after a long pause between frames no head moves more than 0.7 cells', () => {
  const page = load(cyclesSource, 'light-cycles', { seed: 21 });
  page.engine.start();
  let ms = FRAME_MS;
  let checked = 0;
  for (let gap = 0; gap < 20; gap += 1) {
    const frames = race(page, ms, ms + 1000);
    ms += 1000 + FRAME_MS;
    const before = frames[frames.length - 1].heads;
    page.calls.length = 0;
    ms += 10000;
    page.frameAt(ms);
    const after = frameOf(page.calls).heads;
    ms += FRAME_MS;
    if (after.length !== before.length || after.some((h) => onEdge(h, 32, 20))) continue;
    checked += 1;
    for (const head of after) {
      const moved = Math.min(...before.map((b) => Math.hypot(head.x - b.x, head.y - b.y)));
      assert.ok(moved <= 0.7 * 40 + 1e-6, `a head moved ${moved / 40} cells`);
    }
  }
  assert.ok(checked >= 10, `gaps checked: ${checked}`);
});

test('the cycles draw at most 30 frames a second and stop outright', () => {
  const page = load(cyclesSource, 'light-cycles', { seed: 5 });
  page.engine.start();
  page.engine.start();
  assert.equal(page.frames.size, 1, 'a second start does nothing more');
  const drawn = race(page, FRAME_MS, 1000).length;
  assert.equal(drawn, 30, 'every second frame of a 60 Hz display');
  const fast = load(cyclesSource, 'light-cycles', { seed: 5 });
  fast.engine.start();
  let fastDrawn = 0;
  for (let ms = 1000 / 144; ms <= 1000 + 1e-9; ms += 1000 / 144) {
    fast.calls.length = 0;
    fast.frameAt(ms);
    if (fast.calls.some((c) => c.op === 'clearRect')) fastDrawn += 1;
  }
  assert.ok(fastDrawn <= 30, `${fastDrawn} frames in a second of a 144 Hz display`);
  page.engine.stop();
  assert.equal(page.frames.size, 0);
  assert.equal(page.canvas.hidden, true);
  page.document.hidden = true;
  page.fire('document', 'visibilitychange');
  page.document.hidden = false;
  page.fire('document', 'visibilitychange');
  assert.equal(page.frames.size, 0, 'a stopped engine stays stopped');
  page.engine.start();
  assert.equal(page.frames.size, 1);
  page.document.hidden = true;
  page.fire('document', 'visibilitychange');
  assert.equal(page.frames.size, 0, 'hidden: no frame asked for');
});

test('under reduced motion the cycles are one still frame without fragments, repainted on resize', () => {
  for (const seed of [1, 2, 3, 4, 5, 6, 7, 8]) {
    const page = load(cyclesSource, 'light-cycles', { seed, reduced: true });
    page.engine.start();
    assert.equal(page.frames.size, 0);
    assert.equal(page.calls.filter((c) => c.op === 'clearRect').length, 1);
    const still = frameOf(page.calls);
    assert.equal(still.fragments.length, 0, `seed ${seed}`);
    assert.ok(page.calls.some((c) => c.op === 'stroke'), 'walls of light are drawn');
    page.calls.length = 0;
    page.fire('window', 'resize');
    assert.equal(page.calls.filter((c) => c.op === 'clearRect').length, 1);
    assert.equal(frameOf(page.calls).fragments.length, 0);
    assert.equal(page.frames.size, 0);
  }
});
