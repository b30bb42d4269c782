// The command palette: finds a page of the side navigation by name and opens
// it from the keyboard (Ctrl K or Cmd K anywhere on the page).
"use strict";
(function () {
  if (window.__globalCommandPaletteInit) return;
  window.__globalCommandPaletteInit = true;

  const MAX_RESULTS = 30;
  const palette = document.getElementById("global-command-palette");
  const backdrop = document.getElementById("global-command-palette-backdrop");
  const input = document.getElementById("global-command-palette-input");
  const results = document.getElementById("global-command-palette-results");
  if (!palette || !input || !results) return;

  let items = [];
  let active = -1;
  let returnFocus = null;

  function collect() {
    const links = document.querySelectorAll(".global-sidenav nav.tabs a.tab");
    return Array.prototype.map.call(links, function (link) {
      const group = link.closest(".tab-group");
      const label = group ? group.querySelector(".tab-group-label") : null;
      return {
        href: link.getAttribute("href") || "",
        label: link.textContent.trim(),
        group: label ? label.textContent.trim() : "",
      };
    });
  }

  // Lower is better; -1 is no match.
  function score(item, q) {
    const label = item.label.toLowerCase();
    if (label === q) return 0;
    if (label.indexOf(q) === 0) return 1;
    if (label.indexOf(q) >= 0) return 2;
    if (item.href.toLowerCase().indexOf(q) >= 0) return 3;
    return -1;
  }

  function isOpen() {
    return !palette.hidden;
  }

  function setActive(index) {
    const rows = results.querySelectorAll("li");
    active = rows.length === 0 ? -1 : index;
    for (let i = 0; i < rows.length; i++) rows[i].classList.toggle("cp-active", i === active);
    if (active >= 0) rows[active].scrollIntoView({ block: "nearest" });
  }

  function render(query) {
    const q = String(query || "").trim().toLowerCase();
    let matches = [];
    items.forEach(function (item) {
      const s = q === "" ? 0 : score(item, q);
      if (s >= 0) matches.push({ item: item, score: s });
    });
    matches.sort(function (a, b) {
      return a.score - b.score || a.item.label.localeCompare(b.item.label);
    });
    matches = matches.slice(0, MAX_RESULTS);

    while (results.firstChild) results.removeChild(results.firstChild);
    active = -1;
    if (matches.length === 0) {
      const empty = document.createElement("div");
      empty.id = "global-command-palette-empty";
      empty.textContent = "No matching page.";
      results.appendChild(empty);
      return;
    }
    matches.forEach(function (match, index) {
      const row = document.createElement("li");
      const link = document.createElement("a");
      if (match.item.href) link.setAttribute("href", match.item.href);
      const group = document.createElement("span");
      group.className = "cp-group";
      group.textContent = match.item.group;
      const label = document.createElement("span");
      label.className = "cp-label";
      label.textContent = match.item.label;
      link.appendChild(group);
      link.appendChild(label);
      row.appendChild(link);
      row.addEventListener("mousemove", function () {
        if (active !== index) setActive(index);
      });
      // Tabbing onto a result makes it the one Enter opens.
      row.addEventListener("focusin", function () {
        if (active !== index) setActive(index);
      });
      results.appendChild(row);
    });
    setActive(0);
  }

  function open() {
    if (isOpen()) {
      input.focus();
      return;
    }
    items = collect();
    returnFocus = document.activeElement;
    palette.hidden = false;
    input.value = "";
    render("");
    input.focus();
  }

  function close() {
    palette.hidden = true;
    const target = returnFocus;
    returnFocus = null;
    if (target && target !== document.body && typeof target.focus === "function" && target.isConnected) {
      target.focus();
    } else if (document.activeElement === input) {
      input.blur();
    }
  }

  function move(step) {
    const count = results.querySelectorAll("li").length;
    if (count === 0) return;
    const next = active < 0 ? (step > 0 ? 0 : count - 1) : (active + step + count) % count;
    setActive(next);
  }

  function go() {
    if (active < 0) return;
    const row = results.querySelectorAll("li")[active];
    const link = row ? row.querySelector("a[href]") : null;
    if (link) window.location.href = link.href;
  }

  document.addEventListener("keydown", function (event) {
    const key = event.key || "";
    if ((event.ctrlKey || event.metaKey) && key.toLowerCase() === "k") {
      event.preventDefault();
      if (isOpen()) close();
      else open();
      return;
    }
    if (!isOpen()) return;
    if (key === "Escape") {
      event.preventDefault();
      close();
    } else if (key === "ArrowDown") {
      event.preventDefault();
      move(1);
    } else if (key === "ArrowUp") {
      event.preventDefault();
      move(-1);
    } else if (key === "Enter") {
      if (active < 0) return;
      event.preventDefault();
      go();
    }
  });

  if (backdrop) backdrop.addEventListener("click", close);
  input.addEventListener("input", function () {
    render(input.value);
  });

  window.__globalOpenCommandPalette = open;
})();
