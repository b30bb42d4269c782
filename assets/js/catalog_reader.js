// Reads a large JSON answer off the page's thread: a worker asks for it,
// takes in its body and parses it, and hands back the rows a few hundred
// kilobytes at a time, each in a message of its own. Parsed on the page, a
// catalog of tens of megabytes is one task of seconds in which the page
// neither paints nor takes input; handed back in pieces it is many short
// ones; its body is taken in off the page's thread too (read on the page,
// a body of 38 MB was a task of over a second of its own). `keep` names the only fields the page reads of each row, so that
// only those cross back (rows that are not objects cross as they are).
//
//   const rows = await VeskCatalogs.get("/requirements/data", { keep: ["id", "name"] });
//
// It resolves with what the answer holds (an array, or any other JSON
// value as it is), and fails as VeskPage.getJSON fails: "HTTP " and the
// status for an answer that is not a success, the parser's error for a body
// that is not JSON.
"use strict";

const VeskCatalogs = (() => {
  // A row with only the fields in `keep`.
  function keptRow(row, keep) {
    if (row === null || typeof row !== "object" || Array.isArray(row)) return row;
    const out = {};
    for (const name of keep) if (Object.prototype.hasOwnProperty.call(row, name)) out[name] = row[name];
    return out;
  }

  // Runs in the worker, from its own source text beside keptRow's: it sees
  // nothing else of the page.
  function readerMain() {
    // About this much of the answer's text in each message back.
    const PIECE_BYTES = 256 * 1024;

    self.onmessage = async (event) => {
      const { address, keep } = event.data;
      let bytes;
      try {
        const response = await fetch(address, { headers: { Accept: "application/json" } });
        if (!response.ok) {
          self.postMessage({ status: response.status });
          return;
        }
        bytes = await response.arrayBuffer();
      } catch (e) {
        self.postMessage({ unreachable: true });
        return;
      }
      let value;
      try {
        value = JSON.parse(new TextDecoder().decode(bytes));
      } catch (e) {
        self.postMessage({ failed: { name: e.name, message: e.message } });
        return;
      }
      if (!Array.isArray(value)) {
        self.postMessage({ value });
        return;
      }
      const perRow = value.length === 0 ? 1 : Math.max(1, bytes.byteLength / value.length);
      const step = Math.max(1, Math.floor(PIECE_BYTES / perRow));
      for (let at = 0; at < value.length; at += step) {
        const piece = value.slice(at, at + step);
        self.postMessage({ rows: keep ? piece.map((row) => keptRow(row, keep)) : piece });
      }
      self.postMessage({ done: true });
    };
  }

  let source = null;

  // A worker of the page's own origin (a Blob address), so that its
  // requests are the page's; no route serves it.
  function workerAddress() {
    if (source === null) {
      const text = "\"use strict\";\n" + keptRow.toString() + "\n(" + readerMain.toString() + ")();\n";
      source = URL.createObjectURL(new Blob([text], { type: "text/javascript" }));
    }
    return source;
  }

  function failure(message, status) {
    const error = new Error(message);
    error.status = status;
    return error;
  }

  // The same reading on the page's thread, where no worker can be made.
  async function readHere(route, keep) {
    const value = await VeskPage.getJSON(route);
    return Array.isArray(value) && keep ? value.map((row) => keptRow(row, keep)) : value;
  }

  function readThere(worker, route, keep) {
    return new Promise((resolve, reject) => {
      const rows = [];
      const finish = () => worker.terminate();
      worker.onmessage = (event) => {
        const message = event.data;
        if (message.rows) {
          for (const row of message.rows) rows.push(row);
          return;
        }
        finish();
        if (message.done) resolve(rows);
        else if ("value" in message) resolve(message.value);
        else if (message.unreachable) reject(failure(VeskPage.UNREACHABLE, 0));
        else if (message.status) reject(failure("HTTP " + message.status, message.status));
        else {
          const error = message.failed.name === "SyntaxError" ? new SyntaxError(message.failed.message) : new Error(message.failed.message);
          reject(error);
        }
      };
      worker.onerror = (event) => {
        event.preventDefault();
        finish();
        reject(new Error(event.message || "the answer could not be read"));
      };
      // A Blob worker resolves no address of its own: it is given the whole one.
      worker.postMessage({ address: new URL(route, window.location.href).href, keep: keep || null });
    });
  }

  // GET `route` as JSON, read in a worker.
  function get(route, { keep } = {}) {
    let worker;
    try {
      worker = new Worker(workerAddress());
    } catch (e) {
      return readHere(route, keep);
    }
    return readThere(worker, route, keep);
  }

  return { get };
})();
