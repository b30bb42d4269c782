// Reads a large JSON answer off the page's thread: the answer's bytes go to
// a worker, which parses them and hands back the rows a few hundred
// kilobytes at a time, each in a message of its own. Parsed on the page, a
// catalog of tens of megabytes is one task of seconds in which the page
// neither paints nor takes input; handed back in pieces it is many short
// ones. `keep` names the only fields the page reads of each row, so that
// only those cross back (rows that are not objects cross as they are).
//
//   const rows = await VeskCatalogs.read(VeskPage.send(route), { keep: ["id", "name"] });
//
// It resolves with what the answer holds (an array, or any other JSON
// value as it is), and fails as VeskPage.answerJSON fails: "HTTP " and the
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

    self.onmessage = (event) => {
      const { bytes, keep } = event.data;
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

  // A data: address, which needs no route and leaves no object URL to release; the
  // worker's origin is then opaque, which is fine, as it only parses bytes.
  function workerAddress() {
    if (source === null) {
      const text = "\"use strict\";\n" + keptRow.toString() + "\n(" + readerMain.toString() + ")();\n";
      source = "data:text/javascript;charset=utf-8," + encodeURIComponent(text);
    }
    return source;
  }

  // The same reading on the page's thread, where no worker can be made.
  function readHere(bytes, keep) {
    const value = JSON.parse(new TextDecoder().decode(bytes));
    return Array.isArray(value) && keep ? value.map((row) => keptRow(row, keep)) : value;
  }

  function readThere(worker, bytes, keep) {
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
      worker.postMessage({ bytes, keep: keep || null }, [bytes]);
    });
  }

  // `answer`: fetch's promise, or VeskPage.send's.
  async function read(answer, { keep } = {}) {
    const response = await VeskPage.answerOK(answer);
    const bytes = await response.arrayBuffer();
    let worker;
    try {
      worker = new Worker(workerAddress());
    } catch (e) {
      return readHere(bytes, keep);
    }
    return readThere(worker, bytes, keep);
  }

  return { read };
})();
