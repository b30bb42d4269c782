/*
 * Exercises the router without a server: requests go straight into Serve, and the answers show
 * which route ran, with which parameters and through which middlewares. Handlers made by Named put
 * the route's name and parameters in the body, so one string comparison covers both. Later tests
 * cover body limits, where a route is found before its body is accepted, then recovery from
 * throwing handlers and the request log. The log is written to a pipe, which has to be closed for
 * writing before it is read to its end.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>

#include "http/http.hpp"

namespace vesk::http {
namespace {

// Each handler answers its route's name and its parameters, so a case can
// tell which route served it and with what.
Handler Named(std::string name) {
  // The name is captured by copy, because the handler lives in the router long after this function
  // has returned.
  return [name](Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.params) body += " " + k + "=" + v;
    return Text(200, body);
  };
}

// The routes overlap on purpose: "links" is a fixed segment in some and a possible value of ":key"
// in others, and the methods differ between them. Changing one can change which route the cases
// below reach.
void AddRealShapes(Router& router) {
  router.Get("/", Named("root"));
  router.Get("/health", Named("health"));
  router.Get("/requirements", Named("requirements"));
  router.Get("/requirements/detail/:requirementID", Named("requirement-detail"));
  router.Get("/requirements/data/:requirementID", Named("requirement-data"));
  router.Put("/requirements/:requirementID", Named("update-requirement"));
  router.Get("/security-nfrs/links", Named("links-page"));
  router.Put("/security-nfrs/:key", Named("update-nfr"));
  router.Put("/security-nfrs/:key/weight", Named("set-weight"));
  router.Delete("/security-nfrs/:key", Named("delete-nfr"));
  router.Get("/security-nfrs/links/overrides", Named("list-overrides"));
  router.Put("/security-nfrs/links/overrides", Named("set-override"));
  router.Delete("/security-nfrs/links/overrides/:nfrKey/:mappingRequirementID", Named("delete-override"));
  router.Post("/security-nfrs/links/rebuild", Named("rebuild"));
  router.Get("/knowledge/:name", Named("knowledge"));
}

TEST(Router, DispatchesByMethodAndPath) {
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
    std::string_view location;
  };
  // A fixed segment wins only if the rest of the path and the method fit too: PUT
  // /security-nfrs/links/weight has no fixed route, so "links" becomes the key. Segments are split
  // before they are decoded, so "a%2Fb" is a single value, "a/b". One surplus trailing slash is
  // redirected, with 301 for GET and 307 for the other methods here, but two slashes are not. HEAD
  // is not served by a GET route.
  const Case cases[] = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/health", 200, "health", ""},
      {"GET", "/health?x=1", 200, "health", ""},
      {"GET", "/requirements/detail/AC-2%281%29", 200, "requirement-detail requirementID=AC-2(1)", ""},
      {"PUT", "/security-nfrs/links/overrides", 200, "set-override", ""},
      {"PUT", "/security-nfrs/links/weight", 200, "set-weight key=links", ""},
      {"PUT", "/security-nfrs/links", 200, "update-nfr key=links", ""},
      {"DELETE", "/security-nfrs/links", 200, "delete-nfr key=links", ""},
      {"PUT", "/security-nfrs/NFR-7/weight", 200, "set-weight key=NFR-7", ""},
      {"DELETE", "/security-nfrs/links/overrides/NFR%201/AC-2%281%29", 200,
       "delete-override nfrKey=NFR 1 mappingRequirementID=AC-2(1)", ""},
      {"GET", "/knowledge/a%2Fb", 200, "knowledge name=a/b", ""},
      {"GET", "/h%65alth", 200, "health", ""},
      {"GET", "/health/", 301, "<a href=\"/health\">Moved Permanently</a>.\n\n", "/health"},
      {"GET", "/health/?a=1&a=2", 301, "<a href=\"/health?a=1&amp;a=2\">Moved Permanently</a>.\n\n", "/health?a=1&a=2"},
      {"GET", "/requirements/", 301, "<a href=\"/requirements\">Moved Permanently</a>.\n\n", "/requirements"},
      {"POST", "/security-nfrs/links/rebuild/", 307, "", "/security-nfrs/links/rebuild"},
      {"PUT", "/security-nfrs/NFR-7/", 307, "", "/security-nfrs/NFR-7"},
      {"HEAD", "/health", 404, "", ""},
      {"POST", "/health", 404, "", ""},
      {"GET", "/Health", 404, "", ""},
      {"GET", "//health", 404, "", ""},
      {"GET", "/health//", 404, "", ""},
      {"GET", "/requirements/detail/", 404, "", ""},
      {"GET", "/requirements/detail", 404, "", ""},
      {"GET", "/knowledge/%zz", 404, "", ""},
      {"GET", "/nowhere", 404, "", ""},
      {"GET", "", 404, "", ""},
  };
  Router router;
  AddRealShapes(router);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Request req = MakeRequest(std::string(c.method), c.target);
    Response res = router.Serve(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Value("Location"), c.location);
    // A known path with the wrong method is answered as not found, so there must be no Allow
    // header to hint at other methods.
    if (c.status == 404) {
      EXPECT_FALSE(res.headers.Has("Allow"));
    }
  }
}

TEST(Router, ALaterRouteOfTheSamePatternReplacesTheFirst) {
  Router router;
  // The two patterns differ only in the parameter's name, which does not make them different
  // routes. The second replaces handler and name together: the answer has y=1, and Routes lists
  // one entry.
  router.Get("/a/:x", Named("first"));
  router.Get("/a/:y", Named("second"));
  Request req = MakeRequest("GET", "/a/1");
  EXPECT_EQ(router.Serve(req).body, "second y=1");
  EXPECT_EQ(router.Routes(), (std::vector<std::pair<std::string, std::string>>{{"GET", "/a/:y"}}));
}

TEST(Router, RefusesPatternsThatCannotMatch) {
  Router router;
  // A pattern has to start with a slash and a parameter needs a name. Both are refused when the
  // route is added, not when a request comes.
  EXPECT_THROW(router.Get("health", Named("x")), std::invalid_argument);
  EXPECT_THROW(router.Get("/a/:", Named("x")), std::invalid_argument);
}

TEST(Router, RunsMiddlewaresInOrderForRoutesAndNotFoundButNotForRedirects) {
  std::vector<std::string> trace;
  Router router;
  for (std::string name : {"logger", "recovery", "ui"}) {
    // The trace is captured by reference and is declared before the router, so it outlives the
    // handlers that write to it. The name is copied, since the loop variable is gone after each
    // round.
    router.Use([&trace, name](Request& r, const Handler& next) {
      trace.push_back(name + ">");
      // Everything inside runs within this call, so the entries after it come out in reverse
      // order: the first middleware added is the outermost.
      Response res = next(r);
      trace.push_back("<" + name);
      return res;
    });
  }
  router.Get("/health", [&](Request&) {
    trace.push_back("handler");
    return Json(200, "{}");
  });

  struct Case {
    std::string_view target;
    std::vector<std::string> trace;
  };
  const std::vector<std::string> wrapped_handler = {"logger>", "recovery>", "ui>",    "handler",
                                                    "<ui",     "<recovery", "<logger"};
  // For an unknown path the chain still runs and ends in the 404 answer, so only "handler" is
  // missing. A redirect is answered before the chain starts and leaves no trace at all.
  const std::vector<std::string> wrapped_nothing = {"logger>", "recovery>", "ui>", "<ui", "<recovery", "<logger"};
  const Case cases[] = {
      {"/health", wrapped_handler},
      {"/missing", wrapped_nothing},
      {"/health/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The middlewares append to one shared list, so the entries of the row before have to go
    // first.
    trace.clear();
    Request req = MakeRequest("GET", c.target);
    (void)router.Serve(req);
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(Router, AnswersTheOverLimitResponseThroughTheMiddlewares) {
  Router router;
  router.Use([](Request& r, const Handler& next) {
    Response res = next(r);
    res.headers.Set("X-Seen", "yes");
    return res;
  });
  // The limit carries its own answer, so a route can refuse a large body in the format its clients
  // expect.
  router.Post("/import", Named("import"), BodyLimit{16, Json(413, R"({"error":"too large"})")});
  Request req = MakeRequest("POST", "/import");
  // The match is found from method and path alone, before any body is read, and is then handed to
  // whichever call answers the request.
  Router::Match match = router.Find("POST", "/import");
  ASSERT_NE(match.route, nullptr);
  EXPECT_EQ(router.LimitFor(match).max_bytes, 16u);
  // The handler does not run, or the body would be "import"; the middlewares do, as X-Seen shows.
  Response res = router.ServeOverLimit(req, match);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, R"({"error":"too large"})");
  EXPECT_EQ(res.headers.Value("X-Seen"), "yes");

  // A body that could not be read gets an empty 400, and the reason passed in does not appear in
  // the answer's body.
  Response unreadable = router.ServeUnreadable(req, match, "unexpected EOF");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.body, "");
  EXPECT_EQ(unreadable.headers.Value("X-Seen"), "yes");
}

TEST(Router, GivesRoutesWithoutALimitAndUnknownPathsTheDefaultCap) {
  Router router;
  router.Get("/health", Named("health"));
  // One path has a route without a limit and the other has no route at all; both fall back to the
  // same cap, and a match without a route must still be usable here.
  for (std::string_view path : {"/health", "/nowhere"}) {
    SCOPED_TRACE(path);
    Router::Match match = router.Find("GET", path);
    EXPECT_EQ(router.LimitFor(match).max_bytes, kDefaultBodyMaxBytes);
    Request req = MakeRequest("GET", path);
    EXPECT_EQ(router.ServeOverLimit(req, match).status, 413);
  }
}

TEST(Recovery, TurnsAThrowingHandlerIntoAnEmpty500AndTheNextRequestWorks) {
  Router router;
  router.Use(Recovery());
  router.Get("/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
  // An int is not a std::exception, so a handler that caught only that type would let this one
  // through.
  router.Get("/odd", [](Request&) -> Response { throw 42; });
  router.Get("/health", Named("health"));
  for (std::string_view target : {"/boom", "/odd"}) {
    SCOPED_TRACE(target);
    Request bad = MakeRequest("GET", target);
    Response res = router.Serve(bad);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.headers.Has("Content-Type"));
  }
  // Uses the same router again, to show that a thrown exception leaves nothing behind that spoils
  // the next request.
  Request good = MakeRequest("GET", "/health");
  EXPECT_EQ(router.Serve(good).status, 200);
}

// A pipe of C descriptors, which the request log writes to; its ends read
// and closed the same way on every system.
struct Pipe {
  Pipe() {
#ifdef _WIN32
    // Binary mode keeps Windows from turning line feeds into CRLF, so the log lines read the same
    // as elsewhere.
    if (::_pipe(fds, 1 << 16, _O_BINARY) != 0) throw std::runtime_error("pipe");
#else
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
#endif
  }
  // Works whether or not the test has closed the writing end already, because Close marks what it
  // has closed.
  ~Pipe() {
    CloseWriter();
    Close(fds[0]);
  }
  void CloseWriter() { Close(fds[1]); }
  // Everything written, once the writing end is closed.
  std::string ReadAll() {
    // Reads until the end of the stream, which comes only when no writing end is open; with one
    // still open the loop would wait forever. The log is written before anyone reads, so it also
    // has to fit in the pipe's own buffer.
    std::string out;
    char buf[4096];
#ifdef _WIN32
    for (int n; (n = ::_read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
#else
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
#endif
    return out;
  }
  // Takes the descriptor by reference to set it to -1, so a second call does nothing. Otherwise it
  // could close an unrelated file that had been given the same number since.
  static void Close(int& fd) {
    if (fd < 0) return;
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
    fd = -1;
  }
  // Starts as -1, the value Close skips, so an end that was never opened is not closed.
  int fds[2] = {-1, -1};
};

TEST(RequestLogger, WritesOneLineWithStatusPeerMethodAndPathAfterTheAnswer) {
  Pipe log;
  Router router;
  router.Use(RequestLogger(log.fds[1]));
  router.Get("/health", Named("health"));
  // The query must not reach the log: the line is later required to end in " /health".
  Request req = MakeRequest("GET", "/health?secret=1");
  req.peer = "127.0.0.1:5555";
  // The header names another address than the peer, and the log must show the peer, since a client
  // can write what it likes in this header.
  req.headers.Set("X-Forwarded-For", "10.9.9.9");
  EXPECT_EQ(router.Serve(req).status, 200);
  Request missing = MakeRequest("DELETE", "/gone");
  missing.peer = "[::1]:6666";
  EXPECT_EQ(router.Serve(missing).status, 404);
  // Has to come before ReadAll, which would otherwise never see the end of the pipe.
  log.CloseWriter();
  const std::string out = log.ReadAll();

  std::size_t eol = out.find('\n');
  ASSERT_NE(eol, std::string::npos);
  // Cut before the line feed, while the second piece keeps its own. That is why one check ends in
  // " /health" and the other in " /gone" with a line feed, which also shows that nothing follows
  // the second line.
  std::string first = out.substr(0, eol);
  std::string second = out.substr(eol + 1);
  EXPECT_NE(first.find(" 200 "), std::string::npos) << first;
  EXPECT_NE(first.find("127.0.0.1:5555"), std::string::npos) << first;
  EXPECT_NE(first.find("GET"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(" /health")) << first;
  EXPECT_EQ(first.find("10.9.9.9"), std::string::npos) << first;
  EXPECT_NE(second.find(" 404 "), std::string::npos) << second;
  EXPECT_NE(second.find("[::1]:6666"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with(" /gone\n")) << second;
}

}  // namespace
}  // namespace vesk::http
