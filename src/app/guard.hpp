// The Host and Origin checks that keep other web sites, and pages that
// rebind their DNS name to this machine, from using a server that has no login.
#pragma once

#include <string_view>

#include "http/http.hpp"

namespace vesk::app {

// For a loopback listen address, refuses (403) a Host other than the listen
// host or a loopback name with the listen port; for any listen address,
// refuses (403) a POST, PUT, PATCH or DELETE from another origin. The host
// judged is the authority of a target in absolute form, else the Host
// header; a request with more than one Host, Origin or Sec-Fetch-Site
// header is refused (400).
http::Middleware guardMiddleware(std::string_view listen_addr);

}  // namespace vesk::app
