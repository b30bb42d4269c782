// A list that draws only the items in view and a margin around them, for
// the catalog pages whose lists hold thousands of rows: a spacer before and
// after the drawn rows keeps the height of the whole list, so the scroll bar
// and scrolling behave as if every row were there, and scrolling draws what
// it reaches. Every row must be as tall as the others (the pages' style
// sheets fix the height). A list of few items is drawn whole.
//
//   const list = new WindowedList({ body: tbody, frame: wrap, draw: (item) => tr, spacer: WindowedList.tableSpacer(5) });
//   list.setItems(items);
"use strict";

const WindowedList = (() => {
  // Lists up to this many items are drawn whole.
  const DRAW_ALL_UP_TO = 200;
  // Rows drawn above and below the ones in view.
  const MARGIN_ROWS = 12;

  const lists = new Set();

  // Makes `nodes` the children of `parent`, in order, taking out and putting
  // in only what changed: a row that stays drawn is never taken out, so it
  // keeps the keyboard's focus while the list scrolls, and a redraw that
  // keeps most rows touches only the others.
  function placeNodes(parent, nodes) {
    if (!parent.firstChild) {
      // A first drawing goes in as one piece.
      const all = document.createDocumentFragment();
      for (const node of nodes) all.appendChild(node);
      parent.appendChild(all);
      return;
    }
    const keep = new Set(nodes);
    for (const child of Array.from(parent.childNodes)) if (!keep.has(child)) child.remove();
    let at = parent.firstChild;
    for (const node of nodes) {
      if (node === at) at = at.nextSibling;
      else parent.insertBefore(node, at);
    }
  }
  let frameRequest = 0;

  // Scrolling of the list's own frame or of the window, and resizing, draw
  // what came into view at the next frame.
  function updateAll() {
    if (frameRequest) return;
    frameRequest = requestAnimationFrame(() => {
      frameRequest = 0;
      for (const list of lists) list.update();
    });
  }
  document.addEventListener("scroll", updateAll, { capture: true, passive: true });
  window.addEventListener("resize", () => {
    for (const list of lists) list.rowHeight = 0;
    updateAll();
  });

  class WindowedList {
    // `body` holds the rows; `frame` is the element that scrolls them (the
    // same element for a plain list); `draw(item, index)` gives an item's row
    // node; `spacer(height)` a node of that height that fits in `body`.
    // `drawn()`, when given, runs after every drawing.
    constructor({ body, frame, draw, spacer, drawn }) {
      this.body = body;
      this.frame = frame || body;
      this.drawItem = draw;
      this.makeSpacer = spacer || WindowedList.blockSpacer;
      this.afterDraw = drawn || null;
      this.items = [];
      this.rowHeight = 0;
      this.drawn = null;
      lists.add(this);
    }

    // The same placing for a page's own lists that are drawn whole, such as
    // a panel of cards.
    static placeNodes(parent, nodes) {
      placeNodes(parent, nodes);
    }

    // A spacer row for a table of `columns` columns.
    static tableSpacer(columns) {
      return (height) => {
        const cell = document.createElement("td");
        cell.colSpan = columns;
        // Important, so a shared sheet padding or ruling every cell does not
        // make the spacer taller than the rows it stands for.
        cell.style.cssText = "height:" + height + "px !important;padding:0 !important;border:0 !important";
        const row = document.createElement("tr");
        row.className = "spacer";
        row.setAttribute("aria-hidden", "true");
        row.append(cell);
        return row;
      };
    }

    static blockSpacer(height) {
      const node = document.createElement("div");
      node.className = "spacer";
      node.setAttribute("aria-hidden", "true");
      node.style.height = height + "px";
      return node;
    }

    setItems(items) {
      this.items = items;
      this.drawn = null;
      this.update();
    }

    // Whether every item is drawn (few items).
    drawsAll() {
      return this.items.length <= DRAW_ALL_UP_TO;
    }

    // Where the first row starts, in window coordinates.
    contentTop() {
      if (this.body !== this.frame) return this.body.getBoundingClientRect().top;
      const frame = this.frame.getBoundingClientRect();
      return frame.top + this.frame.clientTop - this.frame.scrollTop;
    }

    // The items that meet the screen, with the margin: [first, last).
    range() {
      const count = this.items.length;
      if (this.drawsAll()) return [0, count];
      if (this.rowHeight === 0) return [0, Math.min(count, DRAW_ALL_UP_TO)];
      const frame = this.frame.getBoundingClientRect();
      const top = Math.max(0, frame.top);
      const bottom = Math.min(window.innerHeight, frame.bottom);
      const start = this.contentTop();
      const first = Math.max(0, Math.min(count, Math.floor((top - start) / this.rowHeight) - MARGIN_ROWS));
      const last = Math.max(first, Math.min(count, Math.ceil((bottom - start) / this.rowHeight) + MARGIN_ROWS));
      return [first, last];
    }

    // Draws what the screen shows now; nothing when nothing new came into
    // view, or while the list is hidden (it is drawn when shown).
    update() {
      const count = this.items.length;
      if (count > 0 && this.frame.getClientRects().length === 0) return;
      const [first, last] = this.range();
      if (this.drawn && this.drawn[0] === first && this.drawn[1] === last) return;
      const scrolled = this.frame.scrollTop;
      const nodes = [];
      if (first > 0) nodes.push(this.makeSpacer(first * this.rowHeight));
      for (let i = first; i < last; i++) nodes.push(this.drawItem(this.items[i], i));
      if (last < count) nodes.push(this.makeSpacer((count - last) * this.rowHeight));
      placeNodes(this.body, nodes);
      this.drawn = [first, last];
      // A shorter list moves the frame's scroll position back; draw for where it went.
      if (!this.drawsAll() && this.frame.scrollTop !== scrolled) {
        this.drawn = null;
        this.update();
        return;
      }
      if (this.rowHeight === 0 && last > first) {
        // The row height comes from the style sheet; measured once on a drawn row.
        const height = nodes[first > 0 ? 1 : 0].getBoundingClientRect().height;
        if (height > 0) {
          this.rowHeight = height;
          if (!this.drawsAll()) {
            this.drawn = null;
            this.update();
            return;
          }
        }
      }
      if (this.afterDraw) this.afterDraw();
    }

    // Scrolls the frame so that item `index` stands in its middle.
    centre(index) {
      if (index < 0 || index >= this.items.length) return;
      if (this.rowHeight === 0) this.update();
      const frame = this.frame;
      if (this.body === frame && this.rowHeight > 0) {
        frame.scrollTop = Math.max(0, index * this.rowHeight - (frame.clientHeight - this.rowHeight) / 2);
        this.update();
      } else {
        this.update();
      }
      const node = this.nodeAt(index);
      if (!node) return;
      // Only the frame moves: scrollIntoView would scroll the window as well
      // and take the page's heading out of view.
      const row = node.getBoundingClientRect();
      const view = frame.getBoundingClientRect();
      const offset = row.top - view.top - frame.clientTop - (frame.clientHeight - row.height) / 2;
      if (Math.abs(offset) >= 1) {
        frame.scrollTop += offset;
        this.update();
      }
    }

    // The drawn node of item `index`, or null.
    nodeAt(index) {
      if (!this.drawn || index < this.drawn[0] || index >= this.drawn[1]) return null;
      const offset = this.drawn[0] > 0 ? 1 : 0;
      return this.body.children[index - this.drawn[0] + offset] || null;
    }
  }

  return WindowedList;
})();
