#include "app/guard.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "httpclient/httpclient.hpp"
#include "json/writer.hpp"

namespace vesk::app {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

std::optional<HostPort> SplitListenAddr(std::string_view addr) {
  if (addr.starts_with('[')) {
    std::size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

bool IsLoopbackHost(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  auto address = httpclient::IpAddress::Parse(host);
  if (!address) return false;
  if (address->IsV4()) return address->Bytes()[0] == 127;
  return *address == httpclient::IpAddress::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

bool IsStateChanging(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::size_t FieldCount(const http::Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(headers.Fields().begin(), headers.Fields().end(),
                                                [&](const auto& field) { return Lower(field.first) == Lower(name); }));
}

http::Response Refuse(std::string_view message) { return http::Json(403, json::ErrorJson(message)); }

}  // namespace

http::Middleware guardMiddleware(std::string_view listen_addr) {
  // Empty: every Host is taken, as for a server listening beyond this machine.
  std::vector<std::string> allowed_hosts;
  if (auto parts = SplitListenAddr(listen_addr); parts && IsLoopbackHost(parts->host)) {
    std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
    names.push_back(parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host);
    for (const std::string& name : names) {
      allowed_hosts.push_back(Lower(name) + ":" + parts->port);
      // Browsers leave the default port out of the Host they send.
      if (parts->port == "80") allowed_hosts.push_back(Lower(name));
    }
  }

  return [allowed_hosts](http::Request& request, const http::Handler& next) {
    // Two values of one of these would let the checks below read one and
    // another part of the program, or a proxy in front, read the other.
    for (std::string_view name : {"Host", "Origin", "Sec-Fetch-Site"}) {
      if (FieldCount(request.headers, name) > 1) {
        return http::JsonError(400, fmt::format("request refused: more than one {} header", name));
      }
    }
    // A target in absolute form names the host itself, and HTTP has the
    // server take it in place of the Host header.
    std::string host = Lower(request.authority ? *request.authority : request.headers.Value("Host"));
    if (!allowed_hosts.empty() && std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end()) {
      return Refuse("request refused: unexpected Host header");
    }
    if (IsStateChanging(request.method)) {
      auto origin = request.headers.Get("Origin");
      if (origin && Lower(*origin) != "http://" + host) return Refuse("request refused: cross-site request");
      if (Lower(request.headers.Value("Sec-Fetch-Site")) == "cross-site") {
        return Refuse("request refused: cross-site request");
      }
    }
    return next(request);
  };
}

}  // namespace vesk::app
