// Rebuilds the page around its navigation bar: the bar's groups become the
// section links of a fixed top bar, the current section's entries stay in a
// side navigation, and the page's own content moves, node by node, into a
// content column. Nodes are moved, never copied, so elements and listeners
// that the page's scripts hold keep working.
"use strict";
(function () {
  if (window.__globalSideNavInit) return;
  window.__globalSideNavInit = true;

  const COLLAPSED_KEY = "vesk-nav-collapsed";
  const NARROW_PX = 640;
  const FOCUSABLE = "a[href], button, input, select, textarea, summary, [tabindex]";

  // A pane that scrolls sideways or down (a table's wrapper, preformatted
  // text) takes the focus when it holds nothing to focus, so that the
  // keyboard can scroll it too. A table's wrapper is a stop whether or not
  // it scrolls now: one off the window is not laid out (content-visibility),
  // so whether it will scroll is known only once the keyboard has passed it.
  // Preformatted text is one while it scrolls. Looked at again when a pane's
  // content or size changes; a pane that has the focus keeps it.
  function keyboardScrolling(panes) {
    if (panes.length === 0) return;
    let queued = false;
    function check() {
      queued = false;
      panes.forEach(function (pane) {
        const own = pane.getAttribute("data-global-scroll-stop") === "1";
        const wanted = !pane.querySelector(FOCUSABLE) &&
          (pane.tagName !== "PRE" || pane.scrollWidth > pane.clientWidth + 1 || pane.scrollHeight > pane.clientHeight + 1);
        if (wanted && !own && !pane.hasAttribute("tabindex")) {
          pane.tabIndex = 0;
          pane.setAttribute("data-global-scroll-stop", "1");
        } else if (!wanted && own && document.activeElement !== pane) {
          pane.removeAttribute("tabindex");
          pane.removeAttribute("data-global-scroll-stop");
        }
      });
    }
    function queue() {
      if (queued) return;
      queued = true;
      requestAnimationFrame(check);
    }
    const changes = new MutationObserver(queue);
    const sizes = typeof ResizeObserver === "function" ? new ResizeObserver(queue) : null;
    panes.forEach(function (pane) {
      changes.observe(pane, { childList: true, characterData: true, subtree: true });
      if (sizes && pane.tagName === "PRE") sizes.observe(pane);
    });
    check();
  }

  function readStored(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  // Storage that refuses the write still leaves the page working: the
  // state just is not remembered.
  function writeStored(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      /* not remembered */
    }
  }

  function make(tag, className) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    return element;
  }

  function showGroup(groups, links, shown) {
    for (let i = 0; i < groups.length; i++) {
      if (i === shown) groups[i].removeAttribute("hidden");
      else groups[i].setAttribute("hidden", "");
    }
    for (let j = 0; j < links.length; j++) {
      if (j === shown) {
        links[j].classList.add("active");
        links[j].setAttribute("aria-current", "true");
      } else {
        links[j].classList.remove("active");
        links[j].removeAttribute("aria-current");
      }
    }
  }

  function rebuild(bar, main) {
    const remembered = Array.prototype.slice.call(main.childNodes);
    const shell = make("div", "global-shell");
    shell.id = "globalShell";
    const side = make("aside", "global-sidenav");

    const home = bar.querySelector("a.tab:first-child");
    if (home) home.classList.add("tab-home");

    const search = make("button", "global-nav-search-trigger");
    search.type = "button";
    const searchText = make("span");
    searchText.textContent = "Search pages\u2026";
    const searchKey = make("kbd");
    searchKey.textContent = "Ctrl K";
    search.appendChild(searchText);
    search.appendChild(searchKey);
    search.addEventListener("click", function () {
      if (typeof window.__globalOpenCommandPalette === "function") window.__globalOpenCommandPalette();
    });
    side.appendChild(search);
    side.appendChild(bar);

    const top = make("header", "global-topbar");
    top.id = "globalTopbar";
    if (home) {
      home.classList.add("global-brand-link");
      home.textContent = "VESK";
      home.title = "Home";
      top.appendChild(home);
    }

    const views = make("nav", "global-views");
    views.setAttribute("aria-label", "Sections");
    const groups = Array.prototype.slice.call(bar.querySelectorAll(".tab-group"));
    const links = [];
    groups.forEach(function (group, i) {
      const link = make("a", "global-view-btn global-view-link");
      if (group.classList.contains("tab-group-admin")) link.classList.add("global-view-admin");
      const first = group.querySelector("a.tab");
      const href = first ? first.getAttribute("href") : null;
      if (href !== null) link.setAttribute("href", href);
      const label = group.querySelector(".tab-group-label");
      const text = label ? label.textContent.trim() : "";
      link.textContent = text || "Section " + (i + 1);
      views.appendChild(link);
      links.push(link);
    });
    top.appendChild(views);
    // First in the body, so that the keyboard meets the bar before the
    // content; it is fixed to the top of the window wherever it stands.
    document.body.insertBefore(top, document.body.firstChild);

    let shown = 0;
    for (let g = 0; g < groups.length; g++) {
      if (groups[g].querySelector("a.tab.active")) {
        shown = g;
        break;
      }
    }
    if (groups.length > 0) showGroup(groups, links, shown);

    const content = make("section", "global-content");
    content.id = "global-content";
    // Focusable by script only, so that the skip link can hand the focus on.
    content.tabIndex = -1;
    remembered.forEach(function (node) {
      if (node !== bar) content.appendChild(node);
    });

    shell.appendChild(side);
    shell.appendChild(content);
    while (main.firstChild) main.removeChild(main.firstChild);
    main.appendChild(shell);
    main.dataset.globalSideReady = "1";

    // Before the bar in the body: the first Tab stop, so that the keyboard
    // need not walk the bar and the side navigation on every page. The
    // address keeps no fragment: the pages write their state into it.
    const skip = make("a", "global-skip-link");
    skip.href = "#global-content";
    skip.textContent = "Skip to content";
    skip.addEventListener("click", function (event) {
      event.preventDefault();
      content.focus();
    });
    document.body.insertBefore(skip, document.body.firstChild);

    // The current section in view in the bar, which scrolls sideways when
    // the window is narrow (or zoomed in) and would otherwise hide it.
    const active = links[shown];
    if (active) {
      const reveal = function () {
        const start = active.offsetLeft - views.offsetLeft;
        const end = start + active.offsetWidth;
        if (start < views.scrollLeft) views.scrollLeft = start;
        else if (end > views.scrollLeft + views.clientWidth) views.scrollLeft = end - views.clientWidth;
      };
      requestAnimationFrame(reveal);
      window.addEventListener("resize", reveal);
    }
  }

  const bars = Array.prototype.slice.call(document.querySelectorAll("nav.tabs"));
  bars.forEach(function (bar) {
    if (bar.closest(".global-sidenav")) return;
    const main = bar.closest("main");
    if (!main || main.dataset.globalSideReady === "1") return;
    rebuild(bar, main);
  });

  Array.prototype.slice.call(document.querySelectorAll("main table")).forEach(function (table) {
    if (table.closest(".table-wrap")) return;
    const wrap = make("div", "table-wrap");
    // One line of text per row, about 28px, until the browser has laid the
    // table out once.
    wrap.style.containIntrinsicBlockSize = "auto " + (table.rows.length * 28 + 2) + "px";
    table.parentNode.insertBefore(wrap, table);
    wrap.appendChild(table);
  });

  keyboardScrolling(Array.prototype.slice.call(document.querySelectorAll("main pre, main .table-wrap")));

  const shell = document.getElementById("globalShell");
  if (!shell) return;
  // A window narrower than the side navigation and a readable column
  // together (a zoomed-in one, too) starts with it collapsed, unless the
  // user has chosen.
  const collapsedChoice = readStored(COLLAPSED_KEY);
  if (collapsedChoice === "1" || (collapsedChoice === null && document.documentElement.clientWidth < NARROW_PX)) {
    shell.classList.add("nav-collapsed");
  }

  const toggle = make("button");
  toggle.type = "button";
  toggle.id = "global-nav-toggle";
  toggle.setAttribute("aria-label", "Toggle navigation");
  toggle.title = "Toggle navigation";
  toggle.textContent = "\u2630";
  toggle.addEventListener("click", function () {
    const collapsed = shell.classList.toggle("nav-collapsed");
    writeStored(COLLAPSED_KEY, collapsed ? "1" : "0");
  });
  const top = document.getElementById("globalTopbar");
  if (top) top.insertBefore(toggle, top.firstChild);
  else document.body.appendChild(toggle);
})();
