// Helpers the catalog pages' scripts share: requests to the JSON endpoints
// with the pages' failure rules, building elements from data (text never
// becomes markup), and browser storage that may refuse.
"use strict";

const VeskPage = (() => {
  // What every status line says of a request that got no answer at all: the
  // browser's own words ("Failed to fetch") name neither the cause nor a fix.
  const UNREACHABLE = "the server could not be reached";

  // A failure carrying the text a page shows and the answer's status.
  function failure(message, status) {
    const error = new Error(message);
    error.status = status;
    return error;
  }

  // The text of a refused request: the answer's "error" text, or "HTTP "
  // and the status when it has none.
  function failureText(body, status) {
    return body && typeof body.error === "string" && body.error !== "" ? body.error : "HTTP " + status;
  }

  // fetch's promise with a refusal to answer turned into the page's failure,
  // status 0. Every request of a page script goes through here.
  async function answered(pending) {
    try {
      return await pending;
    } catch (e) {
      throw failure(UNREACHABLE, 0);
    }
  }

  // Sends a request; resolves with the answer, whatever its status.
  function send(url, options) {
    return answered(fetch(url, options));
  }

  // GET `url` and read the answer as JSON. An answer that is not a success
  // fails with "HTTP " and its status, whatever its body says.
  async function getJSON(url) {
    return answerJSON(fetch(url, { headers: { Accept: "application/json" } }));
  }

  // The same for a request already sent: `answer` is fetch's promise.
  async function answerJSON(answer) {
    const response = await answered(answer);
    if (!response.ok) throw failure("HTTP " + response.status, response.status);
    return response.json();
  }

  // The answer's body as JSON; an empty or unreadable body reads as {}.
  async function readJSON(response) {
    const text = await response.text();
    if (text.trim() === "") return {};
    try {
      return JSON.parse(text);
    } catch (e) {
      return {};
    }
  }

  // Sends a request and reads the answer as JSON. A failure carries the
  // answer's "error" text, or "HTTP " and the status when it has none; no
  // answer at all fails with UNREACHABLE and status 0.
  async function request(url, options) {
    const response = await send(url, options);
    const body = await readJSON(response);
    if (!response.ok) {
      throw failure(failureText(body, response.status), response.status);
    }
    return { body, response };
  }

  // A JSON body sent with `method` ("PUT", "POST", "DELETE").
  function sendJSON(method, url, value) {
    return request(url, {
      method,
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify(value),
    });
  }

  // Sends a request whose successful answer is a file and resolves with its
  // bytes as a Blob and the answer; a failure is read as `request` reads it.
  async function requestBlob(url, options) {
    const response = await send(url, options);
    if (!response.ok) {
      throw failure(failureText(await readJSON(response), response.status), response.status);
    }
    return { blob: await response.blob(), response };
  }

  // The file name in a Content-Disposition header, or `fallback`.
  function attachmentName(header, fallback) {
    const match = /filename="([^"]*)"/.exec(header || "");
    return match && match[1] ? match[1] : fallback;
  }

  // Offers `blob` as a download named `name`; the address is released a
  // second later, once the browser has taken it.
  function download(blob, name) {
    const address = URL.createObjectURL(blob);
    const link = document.createElement("a");
    link.href = address;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(address), 1000);
  }

  // An element: `props` sets attributes (class, id, href, ...), `text` its
  // text content, `on<event>` a listener; children are nodes or texts.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(props || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name === "text") node.textContent = String(value);
      else if (name.startsWith("on") && typeof value === "function") node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value === true ? "" : String(value));
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // Writes a page's status line. `kind` ("ok" or "err") marks how it went;
  // a line written without one loses the last mark. The same text is not
  // written again, so a live region does not read it out twice.
  function setStatus(node, text, kind) {
    if (node.textContent !== text) node.textContent = text;
    node.classList.remove("ok", "err");
    if (kind) node.classList.add(kind);
  }

  // & < > " and ' as character references, for the few places that build markup.
  function escapeHTML(text) {
    return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
  }

  // Local storage that may refuse (private modes, blocked storage): reads
  // give null and writes are skipped, so the page still works.
  const storage = {
    get(key) {
      try {
        return window.localStorage.getItem(key);
      } catch (e) {
        return null;
      }
    },
    set(key, value) {
      try {
        window.localStorage.setItem(key, value);
        return true;
      } catch (e) {
        return false;
      }
    },
  };

  return { UNREACHABLE, failureText, send, getJSON, answerJSON, request, sendJSON, requestBlob, attachmentName, download, el, setStatus, escapeHTML, storage };
})();
