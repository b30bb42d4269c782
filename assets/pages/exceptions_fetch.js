// The three catalogs the page is made of, asked for from the head (after the
// shared page helpers and the catalog reader): their answers are most of the
// page's load, and the page's own script runs only once the whole body has
// been read. Each is read and parsed in a worker of its own.
"use strict";

const CATALOG_ROUTES = ["/security-nfrs/data", "/security-nfrs/links/data", "/requirements/data"];

// The fields of each catalog's rows the page reads; a route not named here
// keeps its rows whole (the NFRs go into the scope file and the cards).
const CATALOG_FIELDS = {
  "/security-nfrs/links/data": ["nfr_key", "requirement_id", "matched"],
  "/requirements/data": ["id", "name", "requirements", "confidentiality", "integrity", "availability", "threats"],
};

const catalogAnswers = CATALOG_ROUTES.map((route) => {
  const answer = VeskCatalogs.get(route, { keep: CATALOG_FIELDS[route] });
  // The page reads each answer when it loads; a failure before then is not
  // an unhandled one.
  answer.catch(() => {});
  return answer;
});
