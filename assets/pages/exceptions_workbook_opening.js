// The exceptions workbook page: the elements it writes into. The shared
// exercise script and the page's own script follow.
"use strict";

const els = {
  download: document.getElementById("download"),
  counts: document.getElementById("counts"),
  sessionDownload: document.getElementById("sessionDownload"),
  sessionCounts: document.getElementById("sessionCounts"),
};

const WORKBOOK_DOWNLOAD_PATH = "/reports/exceptions-workbook/download";
