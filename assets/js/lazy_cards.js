// Cards that are filled in only when they come near the view, for panels
// that may hold thousands of them, each with its linked requirements: an
// empty card stands in the panel at a guessed height (its style sheet's
// "pending" rule) until it is scrolled near, and is then filled in place,
// so the card's node, and whatever refers to it, stays the same.
//
//   const cards = new LazyCards({ container: panel, frame: panel, fill: (card) => { ... } });
//   cards.defer(card);        // filled when it comes near the view
//   cards.fillAll();          // before printing, which shows every card
"use strict";

const LazyCards = (() => {
  // How far above and below the view a card is filled, in pixels.
  const MARGIN_PX = 900;
  // At most this long of filling in one task, when every card must be filled.
  const CHUNK_MS = 12;

  const all = new Set();
  let frameRequest = 0;

  // Scrolling and resizing look for cards that came near the view at the
  // next frame. An observer per card was tried: with 20,000 cards waiting,
  // working out their intersections took longer than the frame.
  function checkAll() {
    if (frameRequest) return;
    frameRequest = requestAnimationFrame(() => {
      frameRequest = 0;
      for (const cards of all) cards.check();
    });
  }
  document.addEventListener("scroll", checkAll, { capture: true, passive: true });
  window.addEventListener("resize", checkAll);

  class LazyCards {
    // `container`: the element whose children the cards are, in order;
    // `frame`: the element that scrolls them (none: the window);
    // `fill(card)`: fills an empty card in.
    constructor({ container, frame, fill }) {
      this.container = container;
      this.frame = frame || null;
      this.fill = fill;
      this.pending = new Set();
      all.add(this);
    }

    // `card` is filled in when it comes near the view.
    defer(card) {
      if (this.pending.has(card)) return;
      this.pending.add(card);
      card.classList.add("pending");
      checkAll();
    }

    isPending(card) {
      return this.pending.has(card);
    }

    fillNow(card) {
      if (!this.pending.delete(card)) return;
      card.classList.remove("pending");
      this.fill(card);
    }

    // A card taken out of the panel is no longer waited for.
    forget(card) {
      this.pending.delete(card);
    }

    view() {
      const box = this.frame ? this.frame.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
      return [Math.max(box.top, 0) - MARGIN_PX, Math.min(box.bottom, window.innerHeight) + MARGIN_PX];
    }

    // Fills the waiting cards that stand near the view: the first one near
    // it found by halving (the cards are in order down the page), then the
    // ones after it down to the view's end. Filling moves what follows, so
    // it looks again at the next frame until nothing is left to fill.
    check() {
      if (this.pending.size === 0) return;
      if (this.frame && this.frame.getClientRects().length === 0) return;
      const cards = this.container.children;
      const [top, bottom] = this.view();
      let low = 0;
      let high = cards.length;
      while (low < high) {
        const mid = (low + high) >> 1;
        if (cards[mid].getBoundingClientRect().bottom < top) low = mid + 1;
        else high = mid;
      }
      const near = [];
      for (let i = low; i < cards.length; i++) {
        const card = cards[i];
        if (card.getBoundingClientRect().top > bottom) break;
        if (this.pending.has(card)) near.push(card);
      }
      for (const card of near) this.fillNow(card);
      if (near.length > 0) checkAll();
    }

    // Fills `card` at once when it already stands near the view, so that a
    // change that puts it there shows it in the frame it is drawn in, not
    // in the one after.
    fillIfInView(card) {
      if (!this.pending.has(card)) return;
      const box = card.getBoundingClientRect();
      const [top, bottom] = this.view();
      if (box.bottom >= top && box.top <= bottom) this.fillNow(card);
    }

    // Every card, now: printing lays out all of them.
    fillAll() {
      for (const card of Array.from(this.pending)) this.fillNow(card);
    }

    // Every card, a few at a time, so that the page paints and takes input
    // in between; resolves when none is left.
    async fillAllInChunks() {
      while (this.pending.size > 0) {
        const until = performance.now() + CHUNK_MS;
        for (const card of Array.from(this.pending)) {
          this.fillNow(card);
          if (performance.now() >= until) break;
        }
        await new Promise((done) => setTimeout(done, 0));
      }
    }
  }

  return LazyCards;
})();
