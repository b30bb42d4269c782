// The exceptions pages: fixed documents whose scripts read the catalogs
// from their JSON endpoints and work on the exercise in the page address
// and the tab's storage; the server reads nothing of the request.
//
//   {"GET", "/exceptions", exceptionsPage()},
//   {"GET", "/exceptions/detail", exceptionsDetailPage()},
//   {"GET", "/reports/exceptions-workbook", exceptionsWorkbookPage()},
#pragma once

#include "http/http.hpp"

namespace vesk::app {

// GET "/exceptions"; the page is made once, here, and a missing asset throws.
http::Handler exceptionsPage();

// GET "/exceptions/detail": the figures and the cards of the exception set
// in the address; made once, and a missing asset throws.
http::Handler exceptionsDetailPage();

// GET "/reports/exceptions-workbook": the two workbook downloads, the second
// with the exercise stored in the tab; made once, and a missing asset throws.
http::Handler exceptionsWorkbookPage();

}  // namespace vesk::app
