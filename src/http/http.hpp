// The HTTP layer: request and response values, media types, form, multipart
// and upload reading, the router with its middleware chain, and the HTTP/1.1
// server.
//
//   auto router = std::make_shared<http::Router>();
//   router->Use(http::RequestLogger());
//   router->Use(http::Recovery());
//   router->Get("/health", [](http::Request&) { return http::Json(200, R"({"status":"ok"})"); });
//   http::Server server({.listen_addr = "127.0.0.1:8080"}, router);
//   auto served = server.ListenAndServe();  // ErrServerClosed after Shutdown
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace vesk::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of `name`, or none.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value of `name`, or empty text.
  std::string_view Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of `name` by one field.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping the others of the same name.
  void Add(std::string_view name, std::string_view value);
  void Erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Name/value pairs of a query string or form, in their order; a name given
// with an empty value ("a=" or "a") is present, one never given is absent.
class Values {
 public:
  // Decodes "a=1&b=&a=2" ("+" as a blank). A pair with a malformed percent
  // escape is skipped, as are empty pairs ("a=1&&b=2").
  static Values Parse(std::string_view encoded);
  // As Parse, but none when any pair has a malformed percent escape, for
  // forms that must be read whole or not at all.
  static std::optional<Values> ParseStrict(std::string_view encoded);

  // The first value of `name`, or none when it is absent.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of `name` in order; empty when absent.
  std::vector<std::string> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decodes `text`; "+" becomes a blank when `plus_as_space`. None
// when an escape is malformed ("%zz", a "%" near the end).
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// Query or form parameters as name and value, in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `pairs` in the standard form encoding: names in byte order (values of one
// name keep their order), a blank as "+", an empty value as "name=".
std::string FormEncode(QueryPairs pairs);
// `segment` percent-encoded for use as one URL path segment ("/" and blanks
// encoded; the sub-delimiters $&+:=@ kept).
std::string PathSegmentEscape(std::string_view segment);

// One request as the server read it.
struct Request {
  std::string method;     // "GET"
  std::string path;       // the target before "?", as sent: "/requirements/detail/AC-2%281%29"
  std::string raw_query;  // the target after the first "?", as sent, without it
  Values query;           // raw_query decoded
  Headers headers;
  std::string body;
  std::vector<std::pair<std::string, std::string>> params;  // decoded ":name" segments
  std::string peer;  // the socket's remote address, "127.0.0.1:51234" or "[::1]:51234"
  // The authority of a target in absolute form ("http://127.0.0.1:8080/a"
  // gives "127.0.0.1:8080", "http:///a" an empty one), which stands in for
  // the Host header; none for a target in origin form.
  std::optional<std::string> authority;
  // Fires when the client goes away while the request is being answered
  // (the connection closed or reset; a pipelined next request is not an end)
  // and when the server stops. Work done for the request may end early then.
  std::stop_token stop;
  // The body was cut at its route's cap (BodyLimit::read_to_cap): `body`
  // holds the first max_bytes bytes and the rest was never read.
  bool body_cut = false;

  // The decoded path segment bound to ":name", or empty text.
  std::string_view Param(std::string_view name) const;
};

// Builds a request from a method and a target such as "/a?b=1", for tests
// and for the server.
Request MakeRequest(std::string method, std::string_view target);

// One answer: everything a handler decides, sent whole.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// An answer with no body and no Content-Type.
Response Empty(int status);
// `json` is already-encoded JSON text.
Response Json(int status, std::string json);
// {"error": message}, the failure answer of every JSON endpoint.
Response JsonError(int status, std::string_view message);
Response Bytes(int status, std::string_view content_type, std::string body);
Response Text(int status, std::string text);
Response Html(int status, std::string html);
// Location `location`; a GET gets the short HTML body
// `<a href="/exceptions">Found</a>.` and two line breaks, any other method none.
Response Redirect(std::string_view method, int status, std::string_view location);
// The file at `path` with a Content-Type from its name (or its first bytes)
// and Last-Modified; 404 plain text when it cannot be read. Answers
// If-Unmodified-Since (412), If-Modified-Since (304), one byte range of a
// GET (206, or 416 with "bytes */size" when it lies outside the file) and
// If-Range by date; several ranges get the whole file.
Response File(const Request& request, const std::filesystem::path& path);
// The reason phrase of `status` ("Found"); empty for an unknown code.
std::string_view StatusText(int status);

// A Content-Type (or Content-Disposition) value taken apart:
// `Multipart/Form-Data; boundary="a b"`. HTTP compares type and subtype
// without regard to ASCII case, so they are kept in lower case, as are
// parameter names; quoted parameter values come unquoted.
struct MediaType {
  std::string type;  // "multipart/form-data"; empty when the value names none
  std::vector<std::pair<std::string, std::string>> params;
  // False when the value names no type or its parameters break the syntax
  // (a name without "=", an unclosed quote); `type` is read all the same.
  bool well_formed = false;

  // The value of the parameter `name` (lower case), or none.
  std::optional<std::string> Param(std::string_view name) const;
};

// Never fails: a broken value gives well_formed false.
MediaType ParseMediaType(std::string_view value);

// The form fields of an application/x-www-form-urlencoded or a
// multipart/form-data body (file parts left out); empty for other bodies.
common::Result<Values> PostForm(const Request& request);

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  Headers headers;
  std::string body;
};

extern const common::Error ErrNotMultipart;        // the Content-Type is not multipart/form-data
extern const common::Error ErrMalformedMultipart;  // the body breaks the format
extern const common::Error ErrMissingFile;         // no part of the asked name

// Every part of a multipart/form-data body with the boundary of `content_type`.
// Strict: CRLF line ends, a closing delimiter, a Content-Disposition of
// form-data with a name on every part.
common::Result<std::vector<Part>> ParseMultipart(std::string_view content_type, std::string_view body);
// The first part called `name` of the request's multipart body; of a body
// cut at its cap, the last part holds what arrived of it.
common::Result<Part> FormFile(const Request& request, std::string_view name);

// Turns a request into a response; may block and may throw (see Recovery).
using Handler = std::function<Response(Request&)>;
// Wraps the rest of the chain: calls `next` zero or one time.
using Middleware = std::function<Response(Request&, const Handler& next)>;

// Bodies of routes that name no cap of their own, and of requests that reach
// no route, are read up to this size: far above any single record a page
// sends, and small enough that no declared length can exhaust memory.
inline constexpr std::uint64_t kDefaultBodyMaxBytes = std::uint64_t{32} << 20;

// A route's rules for its request body, known before the body is read.
struct BodyLimit {
  std::uint64_t max_bytes = kDefaultBodyMaxBytes;
  // Sent, through the middlewares, when the body is longer; the connection then closes.
  Response answer = Empty(413);
  // Sent, through the middlewares, when the body cannot be read (broken
  // chunked framing, the client's end closed before the declared length);
  // `cause` says what broke. Unset: 400 with an empty body. The connection
  // then closes.
  std::function<Response(std::string_view cause)> unreadable = nullptr;
  // A body longer than the cap is not refused: its first max_bytes bytes
  // reach the handler with Request::body_cut set, the rest is never read,
  // and the connection closes after the answer. For a handler that reads
  // only a prefix of the body (one JSON value) and judges the cap itself.
  bool read_to_cap = false;
};

// A body read past its cap.
extern const common::Error ErrBodyTooLarge;  // "http: request body too large"

// Why ReadUpload gave no file; the caller words the answer.
enum class UploadFault {
  kNotInForm,   // a multipart request whose form yields no such part (a body past the cap included)
  kUnreadable,  // another request whose body cannot be read whole (past the cap)
};

struct UploadFailure {
  UploadFault fault;
  // ErrBodyTooLarge, or the multipart reader's error (ErrMissingFile,
  // ErrMalformedMultipart, ErrNotMultipart for another multipart type).
  common::Error cause;
};

// An uploaded file: the part `part` of a multipart request, else the whole
// body of a request of any other type; at most `max_bytes` either way.
std::variant<std::string, UploadFailure> ReadUpload(const Request& request, std::string_view part,
                                                    std::uint64_t max_bytes);

// Methods and paths to handlers. Routes and middlewares are added before
// serving and only read afterwards, so one router serves many threads.
class Router {
 public:
  // Adds a middleware that runs, in the order of Use, around every route
  // and the not-found answer (not around trailing-slash redirects).
  void Use(Middleware middleware);
  // Adds a route. `pattern` is "/"-separated; a segment ":name" matches one
  // non-empty segment. A pattern added twice for one method replaces the first.
  // Without `limit` the route takes the default BodyLimit.
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              std::optional<BodyLimit> limit = std::nullopt);
  void Get(std::string_view pattern, Handler handler) { Handle("GET", pattern, std::move(handler)); }
  void Post(std::string_view pattern, Handler handler, std::optional<BodyLimit> limit = std::nullopt) {
    Handle("POST", pattern, std::move(handler), std::move(limit));
  }
  void Put(std::string_view pattern, Handler handler, std::optional<BodyLimit> limit = std::nullopt) {
    Handle("PUT", pattern, std::move(handler), std::move(limit));
  }
  void Delete(std::string_view pattern, Handler handler) { Handle("DELETE", pattern, std::move(handler)); }

  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    BodyLimit limit;
    std::vector<std::pair<std::size_t, std::string>> param_names;  // segment index, name
  };

  // What a method and path lead to, worked out before the body is read.
  struct Match {
    const Route* route = nullptr;  // null: redirect or not found
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> redirect;  // the other spelling's path, query kept
  };
  Match Find(std::string_view method, std::string_view path, std::string_view raw_query = {}) const;

  // Answers `request` in full: finds the route, binds its parameters and
  // runs the chain.
  Response Serve(Request& request) const;
  // Answers `request` for an earlier Find.
  Response Serve(Request& request, const Match& match) const;
  // The body rules that apply to `match`: its route's, else the default.
  const BodyLimit& LimitFor(const Match& match) const;
  // The over-limit answer of LimitFor(match), through the middlewares.
  Response ServeOverLimit(Request& request, const Match& match) const;
  // The unreadable-body answer of LimitFor(match), through the middlewares.
  Response ServeUnreadable(Request& request, const Match& match, std::string_view cause) const;

  // Every route in the order added, for start-up lines and tests.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

 private:
  struct Node;
  Response RunChain(Request& request, const Handler& last) const;
  const Route* Lookup(std::string_view method, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* params) const;

  std::vector<Middleware> middlewares_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // one per method
  std::vector<std::unique_ptr<Route>> routes_;
};

// One line per request on `fd` (the standard output by default) once the
// handler has answered: time, status, latency, peer address, method, path.
Middleware RequestLogger(int fd = 1);
// A handler that throws answers 500 with an empty body; the failure goes to
// the standard error stream.
Middleware Recovery();

// What became of an answer longer than ServerConfig::spool_above.
enum class LongAnswer {
  Sent,      // its client took it all without stalling
  Spooled,   // its client stalled: the rest waits in a scratch file
  Trimmed,   // its client stalled near the end: only the rest stays in memory
  InMemory,  // its client stalled and no scratch file could take the rest
};

struct ServerConfig {
  std::string listen_addr;  // "host:port", "[::1]:8080", ":8080" for every interface
  std::chrono::milliseconds header_timeout = std::chrono::seconds(15);
  std::size_t header_limit = (std::size_t{1} << 20) + 4096;
  // A body that delivers no byte for this long closes its connection; a body
  // that keeps moving has no time limit, so slow uploads still arrive.
  std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(60);
  // An answer whose client takes no byte of it for this long closes its
  // connection (one log line); a client that keeps reading has no limit.
  std::chrono::milliseconds write_idle_timeout = std::chrono::seconds(60);
  // Connections served at once; more wait in the listen queue. 0: derived
  // from the open-file limit in force when the server starts listening.
  std::size_t max_connections = 0;
  // At the ceiling a connection may be closed to make room once it has
  // neither received nor sent a byte for this long, whatever it waits for;
  // never while its handler runs.
  std::chrono::milliseconds shed_after_quiet = std::chrono::seconds(1);
  // An answer body longer than `spool_above` is sent from memory in pieces;
  // once its client has taken nothing for `spool_after_stall`, what is left
  // of it past `spool_above` moves to a scratch file in `scratch_folder`
  // (the system's temporary folder when empty) and goes out from there, so
  // that a download whose client stops reading holds its socket buffer and
  // one piece. 0: every answer from memory.
  std::size_t spool_above = std::size_t{512} << 10;
  std::chrono::milliseconds spool_after_stall = std::chrono::seconds(1);
  std::filesystem::path scratch_folder{};
  // What every clock of the server reads; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock{};
  // Told, on the connection's thread, once for each answer past
  // `spool_above` that was sent whole or whose rest was moved; for tests
  // that wait for it.
  std::function<void(LongAnswer)> long_answer_settled{};
};

// Raises this process's soft open-file limit to its hard limit (every
// connection holds a descriptor) and returns the soft limit now in force.
std::uint64_t RaiseOpenFileLimit();

// Serve's answer once Shutdown has closed the listener.
extern const common::Error ErrServerClosed;
// Shutdown's answer when connections outlast the deadline.
extern const common::Error ErrShutdownDeadline;

// An HTTP/1.1 server: one thread per connection, keep-alive, a time limit on
// reading each request's header (idle waits included), one on a body that
// stops moving, one on an answer that stops moving, and no other. Nothing a client sends ends the process: a
// failure on a connection closes that connection only.
class Server {
 public:
  Server(ServerConfig config, std::shared_ptr<const Router> router);
  // Closes the listener and every connection; handlers still running finish
  // on their own threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the error names the address and the cause.
  common::Status Listen();
  // The bound port, after Listen (useful with port 0).
  std::uint16_t Port() const;
  // Accepts until Shutdown, then returns ErrServerClosed; Listen first when
  // not yet listening.
  common::Status Serve();
  common::Status ListenAndServe() { return Serve(); }
  // Closes the listener at once and idle connections, lets requests in
  // progress finish with their answers, and waits for their connections up
  // to `deadline` (then ErrShutdownDeadline). Safe from any thread.
  common::Status Shutdown(std::chrono::milliseconds deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vesk::http
