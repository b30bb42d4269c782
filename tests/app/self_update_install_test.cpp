// The update status and install endpoints through the router, with the TLS
// stub on 127.0.0.1 as update server and a signing key made per test. The
// updater's resolver and dialer reach nothing but the stub.
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "app/self_update.hpp"
#include "common/text.hpp"
#include "http/http.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"
#include "support/temp_database.hpp"
#include "support/update_signing.hpp"
#include "update/update.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::HttpsStub;
namespace fs = std::filesystem;

using KeyPair = testing::SigningKey;
using testing::Sha256Hex;

// Nothing here checks that the file opened: a missing file reads as an empty string, so a
// comparison with Program() fails instead of throwing.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The version is part of the script's text, so comparing a file with Program("1.0.0") or
// Program("1.0.1") tells which release is in place.
std::string Program(std::string_view version) { return fmt::format("#!/bin/sh\necho {}\n", version); }

// A program folder, a database, the stub and the service over them.
class Install : public ::testing::TestWithParam<Engine> {
 protected:
  // The skip comes before the folder is made, and gtest runs TearDown even after a skip, so
  // TearDown has to accept an empty folder path.
  void SetUp() override {
    if (!database.available()) GTEST_SKIP() << database.skip_reason();
    // mkdtemp writes the real name over the XXXXXX in place, so it needs a writable string. The
    // folder gets mode 0700, which the test of the unwritable folder depends on.
    std::string pattern = (fs::temp_directory_path() / "vesk-install-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    program = folder / "veskapp";
    std::ofstream(program) << Program("1.0.0");
    fs::permissions(program, fs::perms::owner_all);
    auto opened = db::Open(database.name());
    ASSERT_TRUE(opened) << opened.error().Message();
    conn = std::move(*opened);
    Make(true);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }

  // Builds the updater, service and router anew and may be called again inside a test. SetUp has
  // already called it once with checks on; a second call drops that service along with its lock
  // and kept status, but reuses the key, stub, folder and connection.
  void Make(bool checks, std::string sqlite_path = "") {
    httpclient::Config config;
    config.ca_pem = stub.ca_pem();
    // ADD_FAILURE marks the test as failed even if the code under test swallows the returned
    // error, so a stray lookup cannot go unnoticed.
    config.connector.resolve = [](const std::string& host, std::chrono::milliseconds,
                                  const std::stop_token&) -> common::Result<std::vector<httpclient::IpAddress>> {
      if (host == "127.0.0.1") return std::vector{httpclient::IpAddress::Parse("127.0.0.1").value()};
      ADD_FAILURE() << "asked to resolve " << host;
      return common::Error::New("the test resolver knows only 127.0.0.1");
    };
    // The port is copied when Make runs, so the stub must already be listening by then; it is a
    // member built before SetUp.
    config.connector.dial = [port = stub.port()](const httpclient::IpAddress& address, std::uint16_t p,
                                                 std::chrono::milliseconds timeout,
                                                 const std::stop_token& stop) -> common::Result<httpclient::Socket> {
      if (address.ToString() != "127.0.0.1" || p != port) {
        ADD_FAILURE() << "dialled " << address.WithPort(p);
        return common::Error::New("the test dialer reaches only the stub");
      }
      return httpclient::SystemDial(address, p, timeout, stop);
    };
    auto made = update::NewWith("1.0.0", Url("/latest.json"), key.PublicBase64(), config, program.string());
    ASSERT_TRUE(made) << made.error().Message();
    Options options;
    options.UpdateCheck = checks;
    // The backup goes into the folder of this path. An empty argument picks the test's own
    // database file for SQLite; PostgreSQL makes no backup file, so a plain name is enough there.
    options.SQLitePath =
        sqlite_path.empty() ? (GetParam() == Engine::SQLite ? database.name() : "veskapp.db") : sqlite_path;
    self = newSelfUpdateWith(*conn, options, "1.0.0", std::move(made));
    router = std::make_unique<http::Router>();
    registerUpdateRoutes(*router, self);
  }

  std::string Url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", stub.port(), path); }

  // Signs with the fixture's key, whose public half Make gave to the updater. The delay holds back
  // only the manifest, never the program, which lets tests keep a check under way for a known
  // time.
  void Publish(std::string_view version, std::chrono::milliseconds delay = 0ms) {
    const std::string bytes = Program(version);
    const std::string manifest =
        testing::ManifestJson(version, testing::FileJson(fmt::format("veskapp-{}", version), bytes));
    const std::string envelope = testing::SignedEnvelope(key, manifest);
    stub.Script("GET", "/latest.json", {{.body = envelope, .delay = delay}});
    stub.Script("GET", fmt::format("/veskapp-{}", version), {{.body = bytes}});
  }

  // Calls the router directly in the caller's thread, without a socket. An empty content_type
  // leaves the header out altogether rather than sending it empty.
  http::Response Post(std::string_view content_type, std::string body) {
    http::Request request = http::MakeRequest("POST", "/utilities/update/install");
    if (!content_type.empty()) request.headers.Set("Content-Type", std::string(content_type));
    request.body = std::move(body);
    return router->Serve(request);
  }
  http::Response Get() {
    http::Request request = http::MakeRequest("GET", "/utilities/update");
    return router->Serve(request);
  }

  // Counts by path alone, whatever the answer was. Zero therefore shows that a request was turned
  // away before the update server was asked.
  std::size_t ManifestRequests() const {
    std::size_t n = 0;
    for (const auto& r : stub.Requests()) n += r.Path() == "/latest.json";
    return n;
  }
  // Directory order is unspecified, so the names are sorted. Comparing the whole list also catches
  // any stray file, such as a staged download left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: router and service go before the connection that the
  // service was given by reference, and the stub and database go last.
  testing::TempDatabase database{GetParam()};
  HttpsStub stub{HttpsStub::Options{.names = {"127.0.0.1"}}};
  KeyPair key;
  fs::path folder;
  fs::path program;
  std::unique_ptr<db::Conn> conn;
  std::shared_ptr<selfUpdate> self;
  std::unique_ptr<http::Router> router;
};

// Lets a test write the bare message, quotes included, and have it turned into the JSON error body
// to compare with.
std::string ErrorOf(std::string_view message) { return json::ErrorJson(message); }

TEST_P(Install, AnswersTextPlain415WhateverTheBody) {
  Publish("1.0.1");
  // The first body is a valid one for a published release, so the 415 can come only from the
  // content type.
  for (std::string body : {R"({"version":"1.0.1"})", "", "nonsense"}) {
    SCOPED_TRACE(body);
    auto answer = Post("text/plain", body);
    EXPECT_EQ(answer.status, 415);
    EXPECT_EQ(answer.body, ErrorOf(R"(the body must be JSON: {"version": "..."})"));
  }
  EXPECT_EQ(Post("", R"({"version":"1.0.1"})").status, 415);
  EXPECT_EQ(ManifestRequests(), 0u);
}

TEST_P(Install, AnswersABodyWithoutAVersion400) {
  // In turn: empty, not JSON, not an object, no member, an empty version, a number and null. They
  // all get the same answer.
  for (std::string body :
       {"", "nonsense", "[]", "{}", R"({"version":""})", R"({"version":1})", R"({"version":null})"}) {
    SCOPED_TRACE(body);
    // The odd case and the charset parameter show that the media type is matched without regard to
    // either; a plain string comparison would answer 415 here.
    auto answer = Post("Application/JSON; charset=utf-8", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, ErrorOf(R"(the body must name the version to install: {"version": "..."})"));
  }
  EXPECT_EQ(ManifestRequests(), 0u);
}

TEST_P(Install, WithChecksOffAnswersTheReasonAfterTheBodyChecks) {
  Make(false);
  EXPECT_EQ(Get().body,
            R"({"current":"1.0.0","enabled":false,"reason":"Update checks are switched off (-update-check=false)."})");
  // The three requests fix the order of the checks: content type, then version, then whether
  // checks are on. The last two both answer 400, so the body is compared to tell them apart.
  EXPECT_EQ(Post("text/plain", R"({"version":"1.0.1"})").status, 415);
  EXPECT_EQ(Post("application/json", "{}").status, 400);
  auto answer = Post("application/json", R"({"version":"1.0.1"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, ErrorOf("Update checks are switched off (-update-check=false)."));
  EXPECT_EQ(ManifestRequests(), 0u);
}

TEST_P(Install, RefusesAReleaseThatIsNotNewerOrNotTheOneAskedFor) {
  // The published version equals the running one, so the request is refused as not newer although
  // it names exactly what is published.
  Publish("1.0.0");
  for (int i = 0; i < 2; ++i) {  // the lock is given back each time
    auto answer = Post("application/json", R"({"version":"1.0.0"})");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, ErrorOf("this is already the newest version (1.0.0 is published)"));
  }
  // Now the release is newer than 1.0.0 but differs from the 1.0.2 asked for, which reaches the
  // second refusal.
  Publish("1.0.1");
  auto answer = Post("application/json", R"({"version":"1.0.2"})");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, ErrorOf("the published version is now 1.0.1, not 1.0.2; reload Utilities"));
  EXPECT_EQ(Read(program), Program("1.0.0"));
  EXPECT_EQ(Names(), std::vector<std::string>{"veskapp"});
}

TEST_P(Install, AnswersAManifestFailure502) {
  stub.Script("GET", "/latest.json", {{.status = 500}});
  auto answer = Post("application/json", R"({"version":"1.0.1"})");
  EXPECT_EQ(answer.status, 502);
  EXPECT_NE(answer.body.find("check 127.0.0.1:"), std::string::npos) << answer.body;
  // A failed install must give the lock back, or each later attempt would be told that an update
  // is already being installed.
  EXPECT_FALSE(self->installing.load());
}

TEST_P(Install, LetsOneOfTwoInstallsAtOnceProceed) {
  // The delay keeps the first install waiting for its manifest while the second arrives.
  // Publishing the running version makes the first end in a refusal, so no program is swapped.
  Publish("1.0.0", 800ms);
  http::Response first;
  std::thread other([&] { first = Post("application/json", R"({"version":"1.0.0"})"); });
  while (ManifestRequests() == 0 && stub.Requests().empty()) std::this_thread::sleep_for(5ms);
  // The stub has seen the first request by now, so its install holds the lock; roughly 750 of the
  // 800 ms remain for the second POST.
  std::this_thread::sleep_for(50ms);
  http::Response second = Post("application/json", R"({"version":"1.0.0"})");
  // The other thread writes first, so it may be read only after the join.
  other.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, ErrorOf("an update is already being installed"));
  EXPECT_EQ(first.body, ErrorOf("this is already the newest version (1.0.0 is published)"));
}

TEST_P(Install, InstallsBacksUpSwapsAndQueuesTheRestart) {
  Publish("1.0.1");
  auto answer = Post("application/json", R"({"version":"1.0.1"})");
  ASSERT_EQ(answer.status, 202) << answer.body;
  // The answer's backup member depends on the engine: a fixed note for PostgreSQL, the path of the
  // copy for SQLite.
  std::string backup;
  if (GetParam() == Engine::Postgres) {
    backup = "none (PostgreSQL: back it up with pg_dump)";
  } else {
    // The copy's name carries a time that the test cannot predict, so it is found by its prefix,
    // and exactly one match is required.
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(fs::path(database.name()).parent_path())) {
      if (e.path().filename().string().starts_with("veskapp-before-1.0.1-")) copies.push_back(e.path().string());
    }
    ASSERT_EQ(copies.size(), 1u);
    backup = copies[0];
    EXPECT_TRUE(std::regex_match(fs::path(backup).filename().string(),
                                 std::regex(R"(veskapp-before-1\.0\.1-\d{8}-\d{6}\.db)")));
    auto copy = db::OpenSQLite(backup);
    EXPECT_TRUE(copy) << "the copy is a database";
  }
  // Doubled braces are literal braces to fmt, and Quote turns the path into a JSON string with its
  // quotes.
  EXPECT_EQ(answer.body, fmt::format(R"({{"backup":{},"version":"1.0.1"}})", common::Quote(backup)));
  EXPECT_EQ(Read(program), Program("1.0.1"));
  EXPECT_EQ(Read(folder / "veskapp.old"), Program("1.0.0"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"veskapp", "veskapp.old"}));
  // The handler only queues the restart, which is why the test process lives on to take the order
  // and look at it.
  auto queued = self->restart.TryTake();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Executable, program.string());
  EXPECT_EQ(queued->Previous, program.string() + ".old");
  EXPECT_EQ(queued->Version, "1.0.1");

  // The lock stays taken for the rest of the process.
  auto again = Post("application/json", R"({"version":"1.0.1"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorOf("an update is already being installed"));
}

TEST_P(Install, AFailedBackupChangesNothing) {
  if (GetParam() == Engine::Postgres) GTEST_SKIP() << "PostgreSQL has no backup to fail";
  // The connection still points at the good database; only the folder meant to take the copy does
  // not exist, so the backup step fails after the download.
  Make(true, (folder / "missing" / "veskapp.db").string());
  Publish("1.0.1");
  auto answer = Post("application/json", R"({"version":"1.0.1"})");
  EXPECT_EQ(answer.status, 500);
  // Only the start is compared, because the rest of the message is the underlying error.
  EXPECT_TRUE(answer.body.starts_with(R"({"error":"the database could not be backed up, so nothing was changed: )"))
      << answer.body;
  EXPECT_EQ(Read(program), Program("1.0.0"));
  EXPECT_EQ(Names(), std::vector<std::string>{"veskapp"}) << "the download is removed, no .old is made";
  EXPECT_FALSE(self->installing.load());
  EXPECT_FALSE(self->restart.TryTake());
}

TEST_P(Install, AnUnwritableFolderAnswers409WithTheAdvice) {
  Publish("1.0.1");
  // Root could write to the folder whatever its mode, so the request runs in a child with fewer
  // rights. The child hands back text, hence status and body joined as "409 {...}" and compared in
  // the parent.
  auto line = testing::TextFromUnprivilegedChild([this] {
    auto answer = Post("application/json", R"({"version":"1.0.1"})");
    return std::to_string(answer.status) + " " + answer.body;
  });
  ASSERT_TRUE(line) << "the child could not drop to an unprivileged user";
  EXPECT_EQ(*line, "409 " + ErrorOf("the folder holding veskapp cannot be written by this user (" + folder.string() +
                                    "): install veskapp per user, or have whoever installed it install the update"));
  EXPECT_EQ(Names(), std::vector<std::string>{"veskapp"});
}

TEST_P(Install, StatusAnswersTheCheckAndKeepsItTenMinutes) {
  // The 300 ms delay makes the two first status requests overlap, so the later one has to wait for
  // the check under way instead of starting its own.
  Publish("1.0.1", 300ms);
  http::Response a;
  std::thread other([&] { a = Get(); });
  http::Response b = Get();
  other.join();
  http::Response c = Get();
  EXPECT_EQ(ManifestRequests(), 1u) << "one check shared under the lock, then kept";
  // The bodies include checked_at, so equal bodies mean that all three answers come from the same
  // check.
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(b.body, c.body);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      c.body, m,
      std::regex(
          R"re(\{"available":true,"checked_at":"([^"]+)","current":"1\.0\.0","enabled":true,"error":"","latest":"1\.0\.1","server":"127\.0\.0\.1:(\d+)"\})re")))
      << c.body;
  // A fraction must end in a digit from 1 to 9: ".5" passes, ".50" does not. Both Z and a numeric
  // offset are accepted, since the machine's zone is not fixed here.
  EXPECT_TRUE(
      std::regex_match(m[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))")))
      << m[1].str();
}

TEST_P(Install, StatusAnswersAFailedCheckWithEveryMember) {
  stub.Script("GET", "/latest.json", {{.status = 503}});
  http::Response answer = Get();
  // A failed check is reported inside a normal 200 answer, with available false and the reason in
  // error; the update server's 503 is not passed on.
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(R"("available":false,)"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find(R"("latest":"","server":)"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find(R"("error":"check 127.0.0.1:)"), std::string::npos) << answer.body;
}

// The standard error stream while it lives, read as it is written.
class StderrLines {
 public:
  // Puts a pipe in place of descriptor 2. The original write end is closed after the dup2, leaving
  // stderr as the pipe's only writer, which the destructor counts on to end the reader.
  StderrLines() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // Text buffered before the switch belongs to the real stderr and would otherwise turn up in
    // the pipe.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // The thread starts in the constructor's body because mutex_ and text_ are declared after
    // reader_ and must exist before the loop uses them. Draining all the time also keeps writers
    // from blocking on a full pipe.
    reader_ = std::thread([this, in = fds[0]] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
        // The lock covers only the append, not the blocking read, so Text() never has to wait for
        // new output.
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(in);
    });
  }
  ~StderrLines() {
    // Pushes buffered text into the pipe while it is still in place; the reader takes in what is
    // left before it sees the end.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);  // closes the pipe's last writer, so the reader ends
    ::close(saved_);
    // The thread uses mutex_ and text_, so it must be finished before the members are destroyed.
    reader_.join();
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Whether a line holding `part` arrives within 10 s.
  bool WaitFor(std::string_view part) {
    for (int i = 0; i < 1000; ++i) {
      // Searches everything gathered so far, so a line that arrived split over two reads is still
      // found.
      if (Text().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

TEST_P(Install, StartupCheckLogsANewerReleaseOrAFailedCheckAndNothingWhenCurrent) {
  struct Case {
    const char* name;
    const char* published;  // nullptr: the manifest answers 500
    const char* line;       // nullptr: no line
  } cases[] = {
      {"a newer release", "1.0.1", "veskapp 1.0.1 is available (this is 1.0.0): install it from Utilities"},
      {"the same release", "1.0.0", nullptr},
      {"a failing server", nullptr, "update check: check 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, because the status kept from the previous case would otherwise
    // answer instead of a new check.
    Make(true);
    std::atomic<int> removed = 0;
    // The hook runs on the startup task's thread, hence the atomic. It refers to a local variable,
    // so the wait at the end of the loop body also keeps that variable alive until the hook has
    // run.
    self->removePrevious = [&removed] { ++removed; };
    if (c.published) {
      Publish(c.published);
    } else {
      stub.Script("GET", "/latest.json", {{.status = 500}});
    }
    StderrLines log;
    startupCheck(self);
    if (c.line) {
      EXPECT_TRUE(log.WaitFor(c.line)) << log.Text();
    } else {
      // The status waits for the check under way and is then kept: once it
      // is answered the startup task has nothing left to say.
      EXPECT_EQ(Get().status, 200);
      // Gives a wrongly written line time to come through the pipe before its absence is checked.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(log.Text().find("available"), std::string::npos) << log.Text();
      EXPECT_EQ(log.Text().find("update check"), std::string::npos) << log.Text();
    }
    // Waits up to 500 times 10 ms, or 5 s, since the clean-up may come after the log line.
    for (int i = 0; i < 500 && removed == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(removed, 1) << "the previous program is cleared up once";
  }
}

// A client that gives up while the program downloads ends the install:
// program, database folder and backups stay as they were, no downloaded file
// is left, and one line says so.
TEST_P(Install, StopsBeforeTheBackupWhenTheClientGoesAwayDuringTheDownload) {
  const std::string bytes = Program("1.0.1");
  const std::string manifest = testing::ManifestJson("1.0.1", testing::FileJson("veskapp-1.0.1", bytes));
  stub.Script("GET", "/latest.json", {{.body = testing::SignedEnvelope(key, manifest)}});
  // Scripted by hand instead of through Publish because the program must stall: 4 of its 21 bytes
  // are sent, so the download can neither finish nor fail by itself.
  stub.Script("GET", "/veskapp-1.0.1", {{.body = bytes, .stall_after = 4}});
  auto database_folder = [&] {
    std::vector<std::string> names;
    if (GetParam() == Engine::Postgres) return names;
    for (const auto& e : fs::directory_iterator(fs::path(database.name()).parent_path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto folder_before = database_folder();

  // Port 0 lets the system choose a free port, read back through Port(). The deleter does nothing
  // because the fixture's unique_ptr still owns the router.
  http::Server server({.listen_addr = "127.0.0.1:0"},
                      std::shared_ptr<const http::Router>(router.get(), [](const http::Router*) {}));
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  StderrLines log;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket client(ioc);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), server.Port()});
    const std::string body = R"({"version":"1.0.1"})";
    // A real connection is needed here, since Post() has none that could be dropped. The body is
    // 19 bytes long, and Content-Length is taken from its size.
    boost::asio::write(
        client, boost::asio::buffer(fmt::format("POST /utilities/update/install HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                                "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                body.size(), body)));
    bool downloading = false;
    // Closing before the stub has been asked for the program would end the install at the
    // manifest, a different stage from the one under test.
    for (int i = 0; i < 1000 && !downloading; ++i) {
      for (const auto& r : stub.Requests()) downloading = downloading || r.Path() == "/veskapp-1.0.1";
      if (!downloading) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(downloading);
    std::this_thread::sleep_for(100ms);  // the first bytes are on their way to the file
  }                                      // the client closes its connection
  // Waits for the install's request to end: only a stopped download lets it.
  auto shut = server.Shutdown(30s);
  serving.join();
  ASSERT_TRUE(shut) << shut.error().Message();

  EXPECT_EQ(Read(program), Program("1.0.0"));
  EXPECT_EQ(Names(), std::vector<std::string>{"veskapp"}) << "no staged download, no .old";
  EXPECT_EQ(database_folder(), folder_before) << "no backup beside the database";
  EXPECT_FALSE(self->restart.TryTake());
  EXPECT_FALSE(self->installing.load());
  const std::string line = "update to 1.0.1 abandoned: the request ended before it was installed";
  EXPECT_TRUE(log.WaitFor(line)) << log.Text();
  const std::string text = log.Text();
  // First and last occurrence at the same position means that the line was logged exactly once;
  // the wait above has already shown that it is there.
  EXPECT_EQ(text.find(line), text.rfind(line)) << "one line: " << text;
}

// A client that leaves once the program is downloaded, before the database
// is backed up, gets no backup made: not one left beside the database, and
// none tried where trying shows, in a folder that is missing, whose backup
// would fail with 500 rather than end with the abandoned install's 503.
TEST_P(Install, MakesNoBackupWhenTheClientLeavesBetweenTheDownloadAndTheBackup) {
  if (GetParam() == Engine::Postgres) GTEST_SKIP() << "PostgreSQL gets a note, never a backup file";
  struct Case {
    const char* name;
    fs::path database;  // the SQLite path whose folder takes the backup
  };
  const Case cases[] = {
      {"beside the database", fs::path(database.name())},
      {"in a missing folder", folder / "missing" / "veskapp.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(true, c.database.string());
    Publish("1.0.1");
    const fs::path backups = c.database.parent_path();
    auto backups_made = [&] {
      std::vector<std::string> names;
      // Iterating over a missing folder throws, and the second case has one, so that counts as no
      // backups.
      if (!fs::exists(backups)) return names;
      for (const auto& e : fs::directory_iterator(backups)) {
        if (e.path().filename().string().starts_with("veskapp-before-")) names.push_back(e.path().filename().string());
      }
      return names;
    };
    std::stop_source leaves;
    bool held = false;
    // Runs inside Serve, after the download is staged and before the backup, so a plain bool is
    // enough for held. Requesting the stop here puts the client's departure exactly between the
    // two steps.
    self->downloaded = [&] {
      held = true;
      EXPECT_EQ(Names().size(), 2u) << "the download is staged beside the program";
      leaves.request_stop();
    };
    StderrLines log;
    http::Request request = http::MakeRequest("POST", "/utilities/update/install");
    request.headers.Set("Content-Type", "application/json");
    request.body = R"({"version":"1.0.1"})";
    // This token stands in for the client's connection. Post() sets none, so the request is put
    // together by hand.
    request.stop = leaves.get_token();
    auto answer = router->Serve(request);

    EXPECT_TRUE(held);
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.body, ErrorOf("the request ended before the update was installed"));
    EXPECT_EQ(backups_made(), std::vector<std::string>{});
    EXPECT_EQ(Read(program), Program("1.0.0"));
    EXPECT_EQ(Names(), std::vector<std::string>{"veskapp"}) << "no staged download, no .old";
    EXPECT_FALSE(self->restart.TryTake());
    EXPECT_FALSE(self->installing.load());
    EXPECT_TRUE(log.WaitFor("update to 1.0.1 abandoned: the request ended before it was installed")) << log.Text();
  }
}

TEST_P(Install, StartupCheckWithChecksOffStartsNothing) {
  // With checks off neither the check nor the clean-up of the previous program may start, so the
  // hook below needs no atomic.
  Make(false);
  bool removed = false;
  self->removePrevious = [&removed] { removed = true; };
  startupCheck(self);
  EXPECT_EQ(Get().status, 200);
  EXPECT_EQ(ManifestRequests(), 0u);
  EXPECT_FALSE(removed);
}

// Every Install test runs once for each engine, with the engine's name as suffix; an engine whose
// database is not available is skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Engines, Install, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const auto& p) { return std::string(testing::EngineName(p.param)); });

TEST(CheckedAt, IsRFC3339InLocalTimeWithTrailingZerosDropped) {
  const char* saved = std::getenv("TZ");
  // A later setenv may invalidate the pointer from getenv, so the value is copied now; afterwards
  // saved only tells whether TZ was set at all.
  std::string kept = saved ? saved : "";
  // POSIX TZ offsets count westwards, so EST5 prints -05:00 and IST-5:30 prints +05:30. Fractions
  // lose only trailing zeros: 1500 ms gives ".5", while 1'000'000'123 ns keeps all nine digits.
  struct Case {
    const char* tz;
    std::chrono::nanoseconds since;
    std::string want;
  } cases[] = {
      {"UTC", std::chrono::seconds(0), "1970-01-01T00:00:00Z"},
      {"UTC", std::chrono::milliseconds(1500), "1970-01-01T00:00:01.5Z"},
      {"UTC", std::chrono::nanoseconds(1'000'000'123), "1970-01-01T00:00:01.000000123Z"},
      {"EST5", std::chrono::seconds(0), "1969-12-31T19:00:00-05:00"},
      {"IST-5:30", std::chrono::milliseconds(250), "1970-01-01T05:30:00.25+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The cast is needed where the system clock ticks more coarsely than nanoseconds, as there is
    // no implicit conversion that loses precision.
    EXPECT_EQ(formatCheckedAt(std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(c.since))),
              c.want);
  }
  // An empty TZ means UTC while an unset one means the system's default zone, so the two are
  // restored differently.
  if (saved) {
    ::setenv("TZ", kept.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace vesk::app
