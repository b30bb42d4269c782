// The exceptions page: a fixed document whose script reads the catalogs
// from their JSON endpoints and keeps the exercise in the page address and
// the tab's storage; the server reads nothing of the request.
//
//   {"GET", "/exceptions", exceptionsPage()},
#pragma once

#include "http/http.hpp"

namespace vesk::app {

// GET "/exceptions"; the page is made once, here, and a missing asset throws.
http::Handler exceptionsPage();

}  // namespace vesk::app
