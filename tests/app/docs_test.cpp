// The documentation folder, the change log page, the knowledge files and
// the file answer's conditional and range requests, with the real
// executable run over temporary folders (a copy of it stands in its own
// folder, so that "beside the executable" is a folder the test owns); the
// fixed help, appearance and API description pages through the router.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_internal.hpp"
#include "app/docs.hpp"
#include "app/page_router.hpp"
#include "common/text.hpp"
#include "http/http.hpp"
#include "http/http_client.hpp"
#include "support/golden.hpp"
#include "support/html_page.hpp"
#include "support/process.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HtmlPage;
using Answer = boost::beast::http::response<boost::beast::http::string_body>;

// A runtime format string: the first {} takes the document's file name, the second the path that
// was tried. Callers wrap it in fmt::runtime because fmt checks plain format arguments at compile
// time and this one is a std::string.
const std::string kSecondText =
    "knowledge file {} not found at {}; set DOCS_DIR (or -docs-dir) to the directory holding the documentation";

// Makes the parent folders first, so a test can name a file in a folder that does not exist yet.
// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// server started afterwards can read it.
void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch folder with a working folder and a folder holding a copy of veskapp.
class Scratch {
 public:
  Scratch() {
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // scratch folders within one program apart. A killed run may have left a folder of the same
    // name, so it is removed before the new one is made.
    root_ = fs::temp_directory_path() / fmt::format("vesk_docs_{}_{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    fs::create_directories(work());
    fs::create_directories(bin());
  }
  // The tests declare the Scratch before any Server that runs in it. Locals are destroyed in
  // reverse order, so the Server goes first and its working folder after it; keep that order in
  // new tests.
  ~Scratch() { fs::remove_all(root_); }
  fs::path root() const { return root_; }
  fs::path work() const { return root_ / "work"; }
  fs::path bin() const { return root_ / "bin"; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// A veskapp serving from `cwd`, started from `program`.
class Server {
 public:
  // Starts the process and returns once /health answers 200, so a test can send requests straight
  // after construction. A docs_dir of nullopt leaves DOCS_DIR unset, which is how the tests reach
  // the search for a documentation folder.
  Server(const std::string& program, const fs::path& cwd, std::optional<std::string> docs_dir,
         bool allow_json_save = false) {
    // The port is chosen before the start because the same number goes into LISTEN_ADDR and into
    // every request sent by Get and Raw.
    port_ = testing::FreeLoopbackPort();
    testing::ProcessOptions options;
    options.cwd = cwd.string();
    // The settings are fixed here so that a run does not depend on the environment the tests were
    // started from. The database path follows `cwd`, so two servers given the same working folder
    // also share one veskapp.db path.
    options.env = {{"LISTEN_ADDR", fmt::format("127.0.0.1:{}", port_)},
                   {"SQLITE_PATH", (cwd / "veskapp.db").string()},
                   {"DATABASE_URL", std::nullopt},
                   {"UPDATE_CHECK", "false"},
                   {"SYNC_TO", std::nullopt},
                   {"SYNC_FROM", std::nullopt},
                   {"ALLOW_JSON_SAVE", allow_json_save ? std::optional<std::string>("true") : std::nullopt},
                   {"DOCS_DIR", docs_dir}};
    options.stdout_path = "/dev/null";
    process_ = std::make_unique<testing::RunningProcess>(program, std::vector<std::string>{}, options);
    // Up to 1000 tries with a 10 ms pause after each, so at least ten seconds of waiting before
    // giving up. Until the process listens, connecting throws a system_error, which counts as "not
    // yet"; an answer other than 200 is retried too.
    for (int tries = 0; tries < 1000; ++tries) {
      try {
        if (Get("/health").result_int() == 200) return;
      } catch (const boost::system::system_error&) {
      }
      std::this_thread::sleep_for(10ms);
    }
    // gtest's fatal ASSERT macros return from the function and cannot be used in a constructor, so
    // this records a failure that does not stop the test.
    ADD_FAILURE() << "the server did not come up";
  }

  // Opens a new connection for each request. `headers` is pasted in before the blank line, so each
  // header in it must end with its own \r\n, as in "Range: bytes=0-9\r\n". The path is sent
  // exactly as given, so an escape such as %2F reaches the server undecoded.
  Answer Get(std::string_view path, std::string_view headers = "") const {
    http::testing::Client client(port_);
    client.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", path, port_, headers));
    return client.Read();
  }
  // The answer's bytes as sent, head and body.
  std::string Raw(std::string_view path, std::string_view headers = "") const {
    http::testing::Client client(port_);
    // HTTP/1.1 keeps a connection open by default; asking for it to be closed gives ReadAll an end
    // to read up to.
    client.Send(
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}\r\n", path, port_, headers));
    return client.ReadAll();
  }

 private:
  std::uint16_t port_ = 0;
  // Filled in the constructor's body, after the port and the options are known, and held for as
  // long as the Server lives.
  std::unique_ptr<testing::RunningProcess> process_;
};

// Fixture for the tests that need the real executable. When its path is not known they are skipped
// rather than failed; a skip in SetUp keeps the test body from running.
class DocsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = testing::VeskappPath();
    if (source_.empty()) GTEST_SKIP() << "VESKAPP is not set";
  }
  // The copy of veskapp in the scratch folder's bin.
  std::string Program(const Scratch& scratch) const {
    // The first call in a test makes the copy and later calls with the same Scratch return the
    // same path, so several servers can be started from one copy.
    fs::path copy = scratch.bin() / "veskapp";
    // A copy already running cannot be written again.
    if (!fs::exists(copy)) fs::copy_file(source_, copy);
    return copy.string();
  }
  std::string source_;
};

// The three texts the change log page shows, as the HTML parser returns them: white space is
// folded, so a file holding "# work\n" is expected here as "# work".
struct ChangeLogShown {
  std::string path;
  std::string error;  // "<none>" when there is no error line
  std::string text;
};

// Checks what holds for the page whatever the file's state (status 200, HTML type, title, heading,
// no active tab) and returns the parts that vary. A missing change log is therefore expected to be
// a 200 page with an error line, not an error status.
ChangeLogShown ShownChangeLog(const Server& server) {
  Answer answer = server.Get("/changelog");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[boost::beast::http::field::content_type], http::kHtmlType);
  HtmlPage page(answer.body());
  EXPECT_EQ(page.Text("//title"), "Change Log · VESK");
  EXPECT_EQ(page.Text("//main//h1"), "Change Log");
  EXPECT_EQ(page.Attribute("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"), "<none>");
  return {page.Text("//section[@class='card']/div[@class='path']"),
          page.Text("//section[@class='card']/div[@class='error']"), page.Text("//section[@class='card']/pre")};
}

// The folder is picked by where a CHANGELOG.md file is found, and the other documents then follow
// that choice. Each case checks both halves: the path and text on the change log page, and the
// answer for FAQ.md.
TEST_F(DocsFolder, FindsTheChangeLogInTheWorkingFolderThenBesideTheExecutable) {
  struct Case {
    std::string why;
    std::optional<std::string> in_work;  // CHANGELOG.md in the working folder; "/" makes it a folder
    std::optional<std::string> beside_exe;
    std::string want_text;
    bool want_exe_folder;
  };
  const Case cases[] = {
      {"the working folder's file beats the executable's", "# work\n", "# exe\n", "# work", false},
      {"a folder named CHANGELOG.md is skipped", "/", "# exe\n", "# exe", true},
      {"only beside the executable", std::nullopt, "# exe\n", "# exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Scratch scratch;
    // Comparing an empty optional with "/" is false, so a case with nullopt passes both branches
    // and leaves the working folder without a CHANGELOG.md.
    if (c.in_work == "/") {
      fs::create_directories(scratch.work() / "CHANGELOG.md");
    } else if (c.in_work) {
      WriteFile(scratch.work() / "CHANGELOG.md", *c.in_work);
    }
    if (c.beside_exe) WriteFile(scratch.bin() / "CHANGELOG.md", *c.beside_exe);
    // Written beside the executable in every case and never in the working folder, so the answer
    // for it shows which folder was chosen.
    WriteFile(scratch.bin() / "FAQ.md", "# exe faq\n");
    Server server(Program(scratch), scratch.work(), std::nullopt);
    ChangeLogShown shown = ShownChangeLog(server);
    // A file found in the working folder is shown by its bare relative name, one beside the
    // executable by its full path.
    std::string want_path = c.want_exe_folder ? (scratch.bin() / "CHANGELOG.md").string() : "CHANGELOG.md";
    EXPECT_EQ(shown.path, "File: " + want_path);
    EXPECT_EQ(shown.error, "<none>");
    EXPECT_EQ(shown.text, c.want_text);
    // The knowledge files come from the same folder.
    Answer faq = server.Get("/knowledge/faq");
    if (c.want_exe_folder) {
      EXPECT_EQ(faq.result_int(), 200);
      EXPECT_EQ(faq.body(), "# exe faq\n");
    } else {
      // With the working folder chosen, the copy of FAQ.md beside the executable must not be used:
      // there is no search file by file. The text names "FAQ.md" twice, once as the name and once
      // as the path relative to the working folder.
      EXPECT_EQ(faq.result_int(), 404);
      EXPECT_EQ(faq.body(), fmt::format(fmt::runtime(kSecondText), "FAQ.md", "FAQ.md"));
    }
  }
}

TEST_F(DocsFolder, ShowsTheReadErrorOrTheFileAsText) {
  struct Case {
    std::string why;
    std::optional<std::string> docs_dir;    // relative to the scratch root; none: unset
    std::optional<std::string> change_log;  // written in the docs folder (or the working folder)
    std::string want_path;                  // relative to the scratch root, or as shown
    std::string want_error;
    std::string want_text;
  };
  // After a line break, which the parsed text folds away.
  const std::string hint =
      "Set DOCS_DIR (or -docs-dir) to the directory holding CHANGELOG.md, or put the documentation files beside "
      "veskapp.";
  // In the expected strings "@" stands for the scratch root and a slash, since the real path is
  // known only once the case runs. The error and the hint are joined without a space because the
  // <br> between them adds nothing to the parsed text.
  const Case cases[] = {
      {"neither folder holds one: \".\" and the read error", std::nullopt, std::nullopt, "CHANGELOG.md",
       "Failed to read change log: open CHANGELOG.md: no such file or directory" + hint,
       "No change log entries found."},
      {"docs-dir names a missing folder: the file under it", "missing", std::nullopt, "@missing/CHANGELOG.md",
       "Failed to read change log: open @missing/CHANGELOG.md: no such file or directory" + hint,
       "No change log entries found."},
      {"markup in the change log is text", "docs", "<script>alert(1)</script> & <b>", "@docs/CHANGELOG.md", "<none>",
       "<script>alert(1)</script> & <b>"},
      {"an empty change log: no error line", "docs", "", "@docs/CHANGELOG.md", "<none>",
       "No change log entries found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Scratch scratch;
    std::optional<std::string> docs_dir;
    // This only forms the path. In the "missing" case no file is written either, so the folder
    // never comes into being.
    if (c.docs_dir) docs_dir = (scratch.root() / *c.docs_dir).string();
    // An optional holding "" still writes a file, an empty one, which is a different case from no
    // file: the same "No change log entries found." but without an error line.
    if (c.change_log) WriteFile(fs::path(docs_dir.value_or(scratch.work().string())) / "CHANGELOG.md", *c.change_log);
    Server server(Program(scratch), scratch.work(), docs_dir);
    // Turns "@docs/CHANGELOG.md" into "<root>/docs/CHANGELOG.md". Each pass searches from the
    // start again, so the scratch root itself must not contain an "@".
    auto expand = [&](std::string text) {
      for (std::size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, scratch.root().string() + "/");
      return text;
    };
    ChangeLogShown shown = ShownChangeLog(server);
    EXPECT_EQ(shown.path, "File: " + expand(c.want_path));
    EXPECT_EQ(shown.error, expand(c.want_error));
    EXPECT_EQ(shown.text, c.want_text);
    // ShownChangeLog returns only texts, so the page is fetched again to count elements. Text
    // alone would not tell a <script> shown as characters from one that became an element.
    Answer answer = server.Get("/changelog");
    HtmlPage page(answer.body());
    EXPECT_EQ(page.Count("//main//script"), 0u) << "the change log's text made an element";
    // One <br>, between the read error and the hint, when there is an error; no error block and so
    // no <br> otherwise.
    EXPECT_EQ(page.Count("//div[@class='error']/br"), c.want_error == "<none>" ? 0u : 1u);
  }
}

// A known name whose document cannot be read answers 404 with the file name and the path tried. A
// name that is not known answers 404 with a short fixed text and no path.
TEST_F(DocsFolder, AnswersTheKnowledgeNamesOrOneOfTheTwoNotFoundTexts) {
  Scratch scratch;
  fs::path docs = scratch.root() / "docs";
  WriteFile(docs / "CHANGELOG.md", "# log\n");
  WriteFile(docs / "RUNTIME_ARGS.md", "<h1>runtime</h1>\n");
  fs::create_directories(docs / "FAQ.md");  // a folder where a document should be
  Server server(Program(scratch), scratch.work(), docs.string());
  // Runs beside the first server over the same working folder; the two differ in DOCS_DIR, here a
  // folder that is never created.
  Server missing(Program(scratch), scratch.work(), (scratch.root() / "nowhere").string());
  struct Case {
    const Server* server;
    std::string path;
    int want_status;
    std::string want_body;
  };
  // The names are matched exactly: "faq" stands for FAQ.md, but "FAQ", a real file name such as
  // "CHANGELOG.md" and an escaped "../" are all unknown names, even though CHANGELOG.md exists.
  // JIRA_CONNECTOR.md is never written, and FAQ.md is a folder, so both give the text with the
  // path.
  const Case cases[] = {
      {&server, "/knowledge/changelog", 200, "# log\n"},
      {&server, "/knowledge/runtime", 200, "<h1>runtime</h1>\n"},
      {&server, "/knowledge/faq", 404, fmt::format(fmt::runtime(kSecondText), "FAQ.md", (docs / "FAQ.md").string())},
      {&server, "/knowledge/jira", 404,
       fmt::format(fmt::runtime(kSecondText), "JIRA_CONNECTOR.md", (docs / "JIRA_CONNECTOR.md").string())},
      {&server, "/knowledge/FAQ", 404, "knowledge file not found"},
      {&server, "/knowledge/CHANGELOG.md", 404, "knowledge file not found"},
      {&server, "/knowledge/..%2FCHANGELOG.md", 404, "knowledge file not found"},
      {&missing, "/knowledge/faq", 404,
       fmt::format(fmt::runtime(kSecondText), "FAQ.md", (scratch.root() / "nowhere" / "FAQ.md").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer answer = c.server->Get(c.path);
    EXPECT_EQ(answer.result_int(), c.want_status);
    EXPECT_EQ(answer.body(), c.want_body);
    // Never HTML, so the page layer never splices into a document.
    EXPECT_EQ(answer[boost::beast::http::field::content_type], http::kTextType);
  }
}

// The head of a raw answer: its lines up to the blank line.
std::string HeadOf(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

TEST_F(DocsFolder, AnswersConditionalAndRangeRequestsForAKnowledgeFile) {
  Scratch scratch;
  fs::path docs = scratch.root() / "docs";
  std::string bytes;
  // 100 bytes running through the alphabet, so neighbouring bytes differ and a range that is off
  // by one shows in the body. Byte 95 is 'a' + 95 % 26 = 'a' + 17 = 'r', so the last five bytes
  // are "rstuv".
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>('a' + i % 26);
  WriteFile(docs / "CHANGELOG.md", "# log\n");
  WriteFile(docs / "FAQ.md", bytes);
  // A fixed modification time, so the dates below are known.
  auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1765800000)));
  // Must come after WriteFile, since writing sets the time anew. The value is in whole seconds,
  // the resolution of HTTP dates, so that the "equal" cases can match exactly.
  fs::last_write_time(docs / "FAQ.md", when);
  const std::string modified = "Mon, 15 Dec 2025 12:00:00 GMT";
  const std::string older = "Sun, 14 Dec 2025 12:00:00 GMT";
  Server server(Program(scratch), scratch.work(), docs.string());

  struct Case {
    std::string why;
    std::string headers;
    int want_status;
    std::string want_body;
    std::string want_range;  // Content-Range, empty: none
  };
  // Both ends of a byte range are included, so 0-9 is ten bytes. "-5" counts from the end: 100 - 5
  // gives 95-99. In 98-500 the end is cut to 99, leaving two bytes, while a start past the end has
  // nothing to give and answers 416 with the size alone. An If-Range date that does not match
  // drops the range and sends the whole file with 200.
  const Case cases[] = {
      {"plain GET", "", 200, bytes, ""},
      {"If-Modified-Since equal", "If-Modified-Since: " + modified + "\r\n", 304, "", ""},
      {"If-Modified-Since older", "If-Modified-Since: " + older + "\r\n", 200, bytes, ""},
      {"If-Modified-Since not a date", "If-Modified-Since: yesterday\r\n", 200, bytes, ""},
      {"If-Unmodified-Since older", "If-Unmodified-Since: " + older + "\r\n", 412, "", ""},
      {"If-Unmodified-Since equal", "If-Unmodified-Since: " + modified + "\r\n", 200, bytes, ""},
      {"the first ten bytes", "Range: bytes=0-9\r\n", 206, bytes.substr(0, 10), "bytes 0-9/100"},
      {"the last five bytes", "Range: bytes=-5\r\n", 206, bytes.substr(95), "bytes 95-99/100"},
      {"from a start to the end", "Range: bytes=90-\r\n", 206, bytes.substr(90), "bytes 90-99/100"},
      {"an end past the file", "Range: bytes=98-500\r\n", 206, bytes.substr(98), "bytes 98-99/100"},
      {"a start past the file", "Range: bytes=999999-\r\n", 416, "", "bytes */100"},
      {"two ranges: the whole file", "Range: bytes=0-1,5-6\r\n", 200, bytes, ""},
      {"If-Range older: the whole file", "Range: bytes=0-9\r\nIf-Range: " + older + "\r\n", 200, bytes, ""},
      {"If-Range equal: the range", "Range: bytes=0-9\r\nIf-Range: " + modified + "\r\n", 206, bytes.substr(0, 10),
       "bytes 0-9/100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Answer answer = server.Get("/knowledge/faq", c.headers);
    EXPECT_EQ(answer.result_int(), c.want_status);
    // The body of a 416 answer is left open; the empty want_body in that row is not compared.
    if (c.want_status != 416) {
      EXPECT_EQ(answer.body(), c.want_body);
    }
    // Beast returns an empty string for a field that is absent, so an empty want_range asserts
    // that no Content-Range was sent.
    EXPECT_EQ(std::string(answer[boost::beast::http::field::content_range]), c.want_range);
    if (c.want_status == 200 || c.want_status == 206 || c.want_status == 304) {
      EXPECT_EQ(std::string(answer[boost::beast::http::field::last_modified]), modified);
    }
    if (c.want_status == 200 || c.want_status == 206) {
      EXPECT_EQ(answer[boost::beast::http::field::content_type], http::kTextType);
    }
    // The same request again, read as raw bytes, to check how the head describes the body that
    // really follows it.
    std::string raw = server.Raw("/knowledge/faq", c.headers);
    std::string head = HeadOf(raw);
    // HeadOf keeps the line break of the last header, so two more characters skip the blank line
    // and leave the body.
    std::string body = raw.substr(head.size() + 2);
    // A 304 must carry neither a Content-Length nor a body. Every other status here, 412 and 416
    // included, must state the exact number of bytes sent.
    if (c.want_status == 304) {
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      EXPECT_EQ(body, "");
    } else {
      // The \r\n is part of the search, so "Content-Length: 10" cannot be satisfied by
      // "Content-Length: 100".
      EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", body.size())), std::string::npos) << head;
    }
  }
}

// The two servers differ only in ALLOW_JSON_SAVE, yet the descriptions must be equal byte for
// byte, and /jira/json/export is listed whether or not saving is switched on.
TEST_F(DocsFolder, DescribesTheAPIWhateverTheOptions) {
  Scratch scratch;
  Server plain(Program(scratch), scratch.work(), std::nullopt);
  Server saving(Program(scratch), scratch.work(), std::nullopt, true);
  Answer a = plain.Get("/docs");
  Answer b = saving.Get("/docs");
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a.body(), b.body());
  EXPECT_NE(a.body().find("/jira/json/export"), std::string::npos);
}

// --- the fixed pages, through the router and the page layer ---------------

TEST(APIDescription, IsTheGoldenTextInByteOrderWithoutHtmlEscapes) {
  auto text = openAPIText();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, testsupport::Golden(VESK_TESTDATA "/openapi.json", *text));
  // The text ends in the closing brace and exactly one line break.
  EXPECT_TRUE(text->ends_with("}\n") && !text->ends_with("\n\n"));
  EXPECT_NE(text->find("description.<key> field"), std::string::npos);
  // Undoing the C++ escapes, the text searched for holds \"weight\": the quotes inside a JSON
  // string keep their backslashes.
  EXPECT_NE(text->find("\"Body {\\\"weight\\\": n}, a whole number"), std::string::npos);
  // The answer of an install whose client left, as the install endpoint words it.
  EXPECT_NE(text->find("503 \\\"the request ended before the update was installed\\\""), std::string::npos);
  // Byte order: /health, the /jira paths, /reports, /requirements, /security-nfrs,
  // /utilities; the links' paths before /security-nfrs/{key}.
  const std::vector<std::string> order = {"\"/health\"",
                                          "\"/jira/json/data\"",
                                          "\"/reports/exceptions-workbook/download\"",
                                          "\"/requirements/data\"",
                                          "\"/security-nfrs/data\"",
                                          "\"/security-nfrs/links/data\"",
                                          "\"/security-nfrs/{key}\"",
                                          "\"/utilities/update/install\""};
  std::size_t last = 0;
  // Each path must be found later than the one before it. The quotes around a path make it match
  // as a whole string, so "/security-nfrs/data" is not mistaken for a longer path. The links' path
  // precedes {key} because '{' has a higher byte value than 'l'.
  for (const std::string& path : order) {
    std::size_t at = text->find(path);
    ASSERT_NE(at, std::string::npos) << path;
    EXPECT_GT(at, last) << path;
    last = at;
  }
  const OpenAPIObject spec = openAPISpec();
  // The number of described paths; it has to change together with the description when a path is
  // added or removed.
  EXPECT_EQ(std::get<OpenAPIObject>(spec.at("paths").value).size(), 21u);
}

TEST(APIDescription, PageHoldsTheEscapedTextWithoutTheBar) {
  // Answered inside the test process, so this test and those after it need no executable and are
  // not skipped without one.
  http::Response response = GetPage("/docs");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Value("Content-Type"), http::kHtmlType);
  // In the page's source the quotes and angle brackets are escaped; the parsed text further down
  // shows that they decode back to the description.
  EXPECT_NE(response.body.find("&#34;openapi&#34;: &#34;3.1.0&#34;"), std::string::npos);
  EXPECT_NE(response.body.find("description.&lt;key&gt; field"), std::string::npos);
  HtmlPage page(response.body);
  EXPECT_EQ(page.Text("//title"), "API Docs · VESK");
  EXPECT_EQ(page.Text("//main/h1"), "API Docs");
  EXPECT_EQ(page.Text("//main/p"), "An OpenAPI description of the main routes.");
  EXPECT_EQ(page.Count("//nav"), 0u);
  auto text = openAPIText();
  ASSERT_TRUE(text.ok());
  // The parser hands back the text with white space folded.
  HtmlPage raw("<pre id=\"spec\">" + common::HtmlEscape(*text) + "</pre>");
  // Both sides go through the same parser, so white space is folded alike and only a difference in
  // the text itself can fail.
  EXPECT_EQ(page.Text("//main/pre[@id='spec']"), raw.Text("//pre[@id='spec']"));
}

// Pins the table of pages row by row, then checks the links in the running text apart from it.
TEST(HelpPage, ListsEveryPageWithItsPurposeAndTheTextLinks) {
  http::Response response = GetPage("/help");
  ASSERT_EQ(response.status, 200);
  HtmlPage page(response.body);
  EXPECT_EQ(page.Text("//title"), "Help · VESK");
  EXPECT_EQ(page.Text("//main/h1"), "Help");
  EXPECT_EQ(page.Texts("//main/h2"),
            (std::vector<std::string>{"Finding your way around", "Building and maintaining the catalogs", "Exceptions",
                                      "Reporting, data and integrations", "Running the installation",
                                      "Every page, and what it is for"}));
  // Each row is the menu section, the path and the purpose, in the order shown. The whole table is
  // compared, so a page added to it, removed or moved needs the same change here.
  const std::vector<std::vector<std::string>> want = {
      {"Exceptions", "/exceptions", "Build an exception set from the NFR catalog."},
      {"Reporting & Data", "/reports", "The workbook's Summary sheet for the scope and the exceptions you have set."},
      {"Reporting & Data", "/reports/dora",
       "The DORA and RTS articles in scope, and the number of exceptions against each."},
      {"Reporting & Data", "/reports/exceptions-workbook", "Download the Exceptions page as a working Excel workbook."},
      {"Catalog", "/requirements", "Browse and filter the 800-53 catalog; export Excel or CSV."},
      {"Catalog", "/requirements/manage", "Add, edit and delete requirement rows."},
      {"Catalog", "/security-nfrs", "Browse the Security NFR catalog and its NIST mappings."},
      {"Catalog", "/security-nfrs/manage", "Add, edit and delete NFRs."},
      {"Catalog", "/security-nfrs/links",
       "NFR to requirement cross-reference both ways, by NFR and the requirements no NFR is linked to, with rebuild"},
      {"Experimental", "/jira/json", "Inspect Jira project, issue and search JSON."},
      {"Experimental", "/jira/reports", "Read-only Jira report and search presets."},
      {"Experimental", "/JSON_view", "One panel for requirement, family and stored JSON."},
      {"Not in the menu", "/changelog", "What changed in this application, and when."},
      {"Admin", "/help", "This page."},
      {"Admin", "/utilities", "Backup, integrity check, export, import and updates."},
      {"Admin", "/appearance", "The theme in this browser: Dark, Cream, Matrix or Tron."},
  };
  EXPECT_EQ(page.Rows("//main//table/.."), want);
  for (const auto& row : want) {
    SCOPED_TRACE(row[1]);
    // The link's visible text is the path itself, and its href must be the same path.
    EXPECT_EQ(page.Attribute(fmt::format("//main//tbody//a[text()='{}']", row[1]), "href"), row[1]);
  }
  // Leaves out the navigation bar and the table, so a page linked from just those does not count
  // as mentioned in the text.
  std::vector<std::string> links = page.Attributes("//main/*[not(self::nav)]//a[not(ancestor::table)]", "href");
  // Every one of these must be linked, in any order; further links are allowed. The /knowledge
  // paths and /docs are not in the table above, so this is where they are checked.
  for (std::string_view href : {"/requirements/manage", "/requirements", "/security-nfrs/manage", "/security-nfrs",
                                "/security-nfrs/links", "/exceptions", "/reports", "/reports/exceptions-workbook",
                                "/reports/dora", "/JSON_view", "/jira/json", "/jira/reports", "/knowledge/jira",
                                "/utilities", "/changelog", "/docs", "/knowledge/runtime", "/knowledge/faq"}) {
    EXPECT_NE(std::find(links.begin(), links.end(), href), links.end()) << href;
  }
}

TEST(AppearancePage, OffersTheFourThemes) {
  http::Response response = GetPage("/appearance");
  ASSERT_EQ(response.status, 200);
  HtmlPage page(response.body);
  EXPECT_EQ(page.Text("//title"), "Appearance · VESK");
  EXPECT_EQ(page.Text("//main/h1"), "Appearance");
  EXPECT_EQ(page.Text("//main/p[@class='lede']"),
            "The theme is saved in this browser and changes the screen only: not the figures, and not the Exceptions "
            "Workbook.");
  EXPECT_EQ(page.Text("//fieldset[@class='theme-choices']/legend[@class='tab-group-label']"), "Theme");
  // The values, the names and the notes are read as three separate lists, each in page order, so a
  // theme that is added or moved must change in all three.
  EXPECT_EQ(page.Attributes("//fieldset/label[@class='theme-choice']/input[@type='radio'][@name='theme']", "value"),
            (std::vector<std::string>{"dark", "cream", "matrix", "tron"}));
  EXPECT_EQ(page.Texts("//label[@class='theme-choice']/strong"),
            (std::vector<std::string>{"Dark", "Cream", "Matrix", "Tron"}));
  // Matches the note by its class whatever element carries it.
  EXPECT_EQ(page.Texts("//label[@class='theme-choice']/*[@class='theme-note']"),
            (std::vector<std::string>{"The default.", "Light, in warm cream and brown, to reduce eye strain.",
                                      "Phosphor green on black, with falling glyphs behind the page.",
                                      "Cyan on a dark grid, with light cycles behind the page."}));
}

TEST(AdminPages, MarkTheirOwnTabActive) {
  for (std::string_view path : {"/help", "/appearance"}) {
    SCOPED_TRACE(path);
    HtmlPage page(GetPage(path).body);
    // The tab bar must be the first element inside main.
    EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
    // Comparing with a list of one entry checks two things: the page's own tab is active and no
    // other tab is.
    EXPECT_EQ(page.Attributes("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"),
              (std::vector<std::string>{std::string(path)}));
  }
}

}  // namespace
}  // namespace vesk::app
