// The route table of the pages, and requests to a route table as the browser
// on this machine sends them: the tests that go through the whole middleware
// chain without a socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_internal.hpp"
#include "http/http.hpp"

namespace vesk::app {

// The Host a server on 127.0.0.1:8080 expects and a loopback peer, which is
// what the guard layer lets through.
inline http::Request LoopbackRequest(std::string method, std::string_view target, std::string body = {}) {
  http::Request request = http::MakeRequest(std::move(method), target);
  request.headers.Set("Host", "127.0.0.1:8080");
  request.peer = "127.0.0.1:40000";
  request.body = std::move(body);
  return request;
}

inline std::shared_ptr<http::Router> PageRouter(std::string listen_addr = "127.0.0.1:8080") {
  Options options;
  options.ListenAddr = std::move(listen_addr);
  auto router = newRouter(options);
  registerPageRoutes(*router);
  return router;
}

// GET `target` from a fresh page route table.
inline http::Response GetPage(std::string_view target) {
  http::Request request = LoopbackRequest("GET", target);
  return PageRouter()->Serve(request);
}

}  // namespace vesk::app
