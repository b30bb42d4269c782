// The Host and Origin checks that keep other web sites, and pages that
// rebind their DNS name to this machine, from using a server that has no login.
#pragma once

#include <string_view>

#include "http/http.hpp"

namespace vesk::app {

// For a loopback listen address, refuses (403) a Host other than the listen
// host or a loopback name with the listen port; for any listen address,
// refuses (403) a POST, PUT, PATCH or DELETE from another origin.
http::Middleware guardMiddleware(std::string_view listen_addr);

}  // namespace vesk::app
