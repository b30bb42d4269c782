/*
 * Matches request paths to handlers and runs them behind a chain of middleware. Handle grows one
 * tree of path segments per method, and Find walks it to yield a Match holding a route, a redirect
 * or neither. Serve, ServeOverLimit and ServeUnreadable turn that Match into a response, and
 * except for redirects they go through RunChain. The trees only borrow the routes, which routes_
 * owns, so the two must change together. RequestLogger and Recovery are middleware for that chain.
 */
#include <chrono>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/time_format.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"

namespace vesk::http {

struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  // Borrowed from routes_. Null when the node is only a prefix of longer patterns.
  const Route* route = nullptr;

  Node* Static(std::string_view name) const {
    for (const auto& [n, child] : statics) {
      if (n == name) return child.get();
    }
    return nullptr;
  }
};

namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. None for a path
// that does not start with "/".
std::optional<std::vector<std::string_view>> Split(std::string_view path) {
  // The segments are views into the caller's path, which must outlive them.
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::vector<std::string_view> segments;
  while (true) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

using Decoded = std::vector<std::optional<std::string>>;

// Tries static children before the parameter, and backs out of a static
// branch that does not match the rest of the path.
const Router::Route* Walk(const auto& node, const Decoded& segments, std::size_t i) {
  // May be null, when the path ends on a mere prefix; the caller then falls back to its parameter
  // child.
  if (i == segments.size()) return node.route;
  const auto& segment = segments[i];
  if (!segment) return nullptr;
  if (auto* child = node.Static(*segment)) {
    if (auto* route = Walk(*child, segments, i + 1)) return route;
  }
  // With "/a/b" and "/:x/c" registered, "/a/c" fails below the static "a" and matches here with x
  // = "a". An empty segment never binds, so "/users/" does not match "/users/:id".
  if (node.param && !segment->empty()) return Walk(*node.param, segments, i + 1);
  return nullptr;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    std::optional<BodyLimit> limit) {
  auto segments = Split(pattern);
  if (!segments) throw std::invalid_argument(fmt::format("route pattern \"{}\" must start with /", pattern));
  auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (it == trees_.end()) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    it = std::prev(trees_.end());
  }
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  route->limit = std::move(limit).value_or(BodyLimit{});

  Node* node = it->second.get();
  for (std::size_t i = 0; i < segments->size(); ++i) {
    std::string_view segment = (*segments)[i];
    if (segment.starts_with(':')) {
      if (segment.size() == 1)
        throw std::invalid_argument(fmt::format("route pattern \"{}\" has an unnamed parameter", pattern));
      // The index is the segment's position, which Lookup uses to pick the value: "/a/:id" stores
      // (1, "id").
      route->param_names.emplace_back(i, std::string(segment.substr(1)));
      // Patterns share one parameter child whatever name they use, which is why names are kept in
      // the route and not in the node.
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      // Compared later with decoded path segments, so a pattern's static text must be written
      // unescaped.
      Node* child = node->Static(segment);
      if (!child) {
        node->statics.emplace_back(std::string(segment), std::make_unique<Node>());
        child = node->statics.back().second.get();
      }
      node = child;
    }
  }
  // Registering the same method and shape again replaces the earlier route, even if its parameter
  // names differ. This must run before node->route is overwritten, since that pointer identifies
  // the route to drop, and it ends the life of the old route.
  std::erase_if(routes_, [&](const auto& r) { return r.get() == node->route; });
  node->route = route.get();
  routes_.push_back(std::move(route));
}

const Router::Route* Router::Lookup(std::string_view method, std::string_view path,
                                    std::vector<std::pair<std::string, std::string>>* params) const {
  auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (it == trees_.end()) return nullptr;
  auto raw = Split(path);
  if (!raw) return nullptr;
  Decoded segments;
  segments.reserve(raw->size());
  // Decoding after the split keeps an escaped slash inside its segment: "/a%2Fb" is one segment,
  // not two.
  for (std::string_view segment : *raw) segments.push_back(PercentDecode(segment, false));
  const Route* route = Walk(*it->second, segments, 0);
  if (route && params) {
    params->clear();
    // Each optional holds a value here, because Walk gives up on a segment that does not.
    for (const auto& [index, name] : route->param_names) params->emplace_back(name, *segments[index]);
  }
  return route;
}

Router::Match Router::Find(std::string_view method, std::string_view path, std::string_view raw_query) const {
  Match match;
  match.route = Lookup(method, path, &match.params);
  if (match.route || !path.starts_with('/')) return match;
  std::string other;
  // "/a/" tries "/a" and "/a" tries "/a/". The size check keeps "/" from becoming an empty path.
  if (path.size() > 1 && path.ends_with('/')) {
    other = std::string(path.substr(0, path.size() - 1));
  } else {
    other = std::string(path) + "/";
  }
  if (Lookup(method, other, nullptr)) {
    // Built from the path as received, so its escapes survive into the redirect target.
    if (!raw_query.empty()) other.append("?").append(raw_query);
    match.redirect = std::move(other);
  }
  return match;
}

// Middleware runs in the order of Use, the first outermost. With two, Run(0) calls the first, its
// next is Run(1), and the second's next is Run(2), which calls `last`. One that does not call next
// ends the chain with its own response.
Response Router::RunChain(Request& request, const Handler& last) const {
  struct Chain {
    const std::vector<Middleware>* middlewares;
    const Handler* last;
  };
  struct Step {
    static Response Run(const Chain& chain, std::size_t i, Request& req) {
      if (i == chain.middlewares->size()) return (*chain.last)(req);
      // Points at RunChain's local, so a middleware must not keep `next` beyond its own call.
      const Chain* c = &chain;
      // Two words of capture stay inside std::function's own storage.
      Handler next = [c, i](Request& r) { return Run(*c, i + 1, r); };
      return (*chain.middlewares)[i](req, next);
    }
  };
  Chain chain{&middlewares_, &last};
  return Step::Run(chain, 0, request);
}

Response Router::Serve(Request& request) const {
  return Serve(request, Find(request.method, request.path, request.raw_query));
}

Response Router::Serve(Request& request, const Match& match) const {
  // Answered outside the chain, so middleware does not see redirects. 307 makes the client repeat
  // its method and body, which 301 does not guarantee.
  if (match.redirect) return Redirect(request.method, request.method == "GET" ? 301 : 307, *match.redirect);
  if (!match.route) {
    // Sent through the chain so that middleware, such as the logger, also sees unmatched requests.
    static const Handler kNotFound = [](Request&) { return Empty(404); };
    return RunChain(request, kNotFound);
  }
  request.params = match.params;
  return RunChain(request, match.route->handler);
}

// The reference points into the route or a static default, so it stays valid while the route is
// registered.
const BodyLimit& Router::LimitFor(const Match& match) const {
  static const BodyLimit kDefault;
  return match.route ? match.route->limit : kDefault;
}

// Replaces the route's handler with its limit's prepared answer, while middleware still runs with
// the same params.
Response Router::ServeOverLimit(Request& request, const Match& match) const {
  if (match.redirect) return Serve(request, match);
  request.params = match.params;
  const Response& answer = LimitFor(match).answer;
  Handler reply = [&answer](Request&) { return answer; };
  return RunChain(request, reply);
}

Response Router::ServeUnreadable(Request& request, const Match& match, std::string_view cause) const {
  if (match.redirect) return Serve(request, match);
  request.params = match.params;
  const BodyLimit& limit = LimitFor(match);
  // Capturing a reference and a view is enough, as the chain finishes before this function
  // returns.
  Handler reply = [&limit, cause](Request&) { return limit.unreadable ? limit.unreadable(cause) : Empty(400); };
  return RunChain(request, reply);
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& route : routes_) out.emplace_back(route->method, route->pattern);
  return out;
}

namespace {

std::string FormatLatency(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  // Units change at each factor of 1000: 999 gives "999ns", 1500 gives "1.500µs".
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

// A local time conversion takes a process-wide lock; one per second and
// thread keeps busy request threads from queueing on it.
const std::string& LocalTimeText() {
  // No current time equals -1, so a thread's first call fills the cache.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = common::FormatTime(now, "{:%Y/%m/%d - %H:%M:%S}", common::Zone::Local);
    cached_second = now;
  }
  return cached;
}

}  // namespace

Middleware RequestLogger(int fd) {
  return [fd](Request& request, const Handler& next) {
    auto start = std::chrono::steady_clock::now();
    // An exception passing through here skips the log line, so Recovery has to be added after the
    // logger for a failed request to be logged as 500.
    Response response = next(request);
    auto latency = std::chrono::steady_clock::now() - start;
    // The path only: an exercise's query can run to a megabyte.
    platform::WriteAll(fd,
                       fmt::format("[VESK] {} | {:3d} | {:>13} | {:>21} | {:<7} {}\n", LocalTimeText(), response.status,
                                   FormatLatency(latency), request.peer, request.method, request.path));
    return response;
  };
}

// Covers only the handler and middleware added after it; an exception from an earlier one passes
// it by.
Middleware Recovery() {
  return [](Request& request, const Handler& next) {
    try {
      return next(request);
    } catch (const std::exception& e) {
      common::Logf("[Recovery] handler failed for {} {}: {}", request.method, request.path, e.what());
    } catch (...) {
      common::Logf("[Recovery] handler failed for {} {}: unknown exception", request.method, request.path);
    }
    return Empty(500);
  };
}

}  // namespace vesk::http
