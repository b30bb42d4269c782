// The link rows, asked for from the head (after the shared page helpers and
// the catalog reader): their answer is most of the page's load, and the
// page's own script runs only once the whole body has been read. The page's
// first load takes this answer; a reload asks anew.
"use strict";

// The fields of a link row the table shows, searches and counts.
const LINK_ROW_FIELDS = ["nfr_key", "nfr_domain", "nfr_summary", "mapping_requirement_id", "requirement_id",
  "requirement_name", "requirement_family", "matched"];

const readLinkRows = () => VeskCatalogs.get("/security-nfrs/links/data", { keep: LINK_ROW_FIELDS });

// Taken (and emptied) by the page's first load.
const linkRowsFromHead = { answer: readLinkRows() };
// The page reads the answer when it loads; a failure before then is not an
// unhandled one.
linkRowsFromHead.answer.catch(() => {});
