// The exceptions workbook download through the real router over a small
// fixture catalog imported into a real database (SQLite, and PostgreSQL when
// a test cluster is named), and once over a socket with LibreOffice as the
// recalculation oracle.
#include "app/workbook_download.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_internal.hpp"
#include "app/catalog_router.hpp"
#include "app/exceptions_data.hpp"
#include "db/db.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "http/http.hpp"
#include "json/writer.hpp"
#include "support/calc_oracle.hpp"
#include "support/temp_database.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::system_clock;
using testing::Engine;
using testing::TempDatabase;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
// A slash, a blank, an ampersand and angle brackets each mean something in a URL, a form or XML,
// so this key shows whether every step escapes it.
constexpr std::string_view kAwkwardKey = "a/b c&<x>";
// The same key in form encoding: the blank becomes "+", and "&" becomes %26, since a bare one
// would end the parameter.
constexpr std::string_view kAwkwardKeyQuery = "a%2Fb+c%26%3Cx%3E";
// The error bodies are compared whole, so a change of wording or of JSON spacing fails the tests.
const std::string kBuildFailed = R"({"error":"failed to build the exceptions workbook"})";
const std::string kNotAForm = R"({"error":"the descriptions are not sent as a form"})";
// Shared by a body over 2 MiB and by a broken percent escape in the body or the query.
const std::string kUnreadable = R"({"error":"the descriptions could not be read"})";
const std::string kNotADescription =
    R"({"error":"the request has a field that is not a description of a partial exception"})";
// Also the answer for a value that is not valid UTF-8, whatever its length.
const std::string kTooLong = R"({"error":"a description is not text of at most 1000 characters"})";

// VESK_SOURCE_DIR, when set, wins over the directory compiled in. A fixture that cannot be opened
// comes back as an empty string, so the failure shows up later, where the text is used.
std::string Fixture(std::string_view name) {
  const char* source = std::getenv("VESK_SOURCE_DIR");
  std::filesystem::path root = source != nullptr ? source : VESK_TEST_SOURCE_DIR;
  std::ifstream in(root / "tests" / "e2e" / "fixtures" / name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The exercise the download must build, spelled out field by field.
struct Want {
  // Keys stay in the order sent, with duplicates and blanks kept.
  std::vector<std::string> keys = {};
  std::vector<std::string> scope = {};
  // Tells an empty scope from no scope: true with an empty list puts nothing in scope, while false
  // puts the whole catalog in scope.
  bool scoped = false;
  std::vector<std::string> partial = {};
  // Text by key as it stands after cleaning, not as it was sent.
  std::map<std::string, std::string> descriptions = {};
};

// Sets TZ for one test and puts the old value back, also when the test fails.
class ZoneGuard {
 public:
  ZoneGuard() {
    // The value is copied, because a later setenv may overwrite or free the storage getenv points
    // to.
    if (const char* old = std::getenv("TZ")) old_ = old;
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was not set is removed again; setting it to an empty string would leave a
      // different environment behind.
      unsetenv("TZ");
    }
    // The C library keeps the zone it last read, so the restored value takes effect only after
    // this call.
    tzset();
  }
  void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string LocalDate(Clock::time_point when) {
  // localtime_r need not look at TZ by itself, so the zone is read again before each conversion.
  tzset();
  std::time_t t = Clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // A date such as 2031-04-05 takes ten characters and the closing zero, so sixteen are enough.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The fixture sends requests through the router and builds the expected workbook from the same
// database with the same builder. Comparing whole packages then shows whether the request was read
// into the right exercise; it does not judge the builder's own output.
class WorkbookDownload : public CatalogRouterTest {
 protected:
  void SetUp() override { Open(Fixture("nist_requirements.json"), Fixture("security_nfrs.json")); }

  http::Response Download(std::string_view query) {
    // The "?" is added only for a query that is not empty, so the plain path is tested too.
    return Call("GET", std::string(kWorkbookDownloadPath) + (query.empty() ? "" : "?") + std::string(query));
  }

  // A type of nullopt stands for a request without a media type, which the form rules treat
  // differently from a wrong one only in how it is sent: both are refused.
  http::Response Post(std::string_view query, std::string body, std::optional<std::string_view> type = kForm) {
    return Call("POST", std::string(kWorkbookDownloadPath) + (query.empty() ? "" : "?") + std::string(query),
                std::move(body), type);
  }

  exceptionbook::WorkbookBuild BuildFor(const Want& want, Clock::time_point now) {
    CatalogServices services = catalogServicesOf(handlers_);
    auto data = loadExceptionsWorkbookData(services);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // here and an empty build is returned.
    EXPECT_TRUE(data.ok());
    if (!data.ok()) return {};
    exceptionbook::Exercise exercise;
    exercise.Keys = want.keys;
    exercise.Scope = want.scope;
    exercise.Scoped = want.scoped;
    exercise.Partial = want.partial;
    exercise.Descriptions = want.descriptions;
    // The time is passed in, so a package can be built again for a chosen moment.
    exercise.Now = now;
    return exceptionbook::Build((*data)->nfrs, (*data)->links, (*data)->requirements, exercise);
  }

  std::string PackageFor(const Want& want, Clock::time_point now) {
    std::ostringstream out;
    // A failed write is recorded but does not stop the caller, which then compares with whatever
    // was written.
    EXPECT_TRUE(BuildFor(want, now).Workbook.Write(out).ok());
    return out.str();
  }

  // The workbook carries the time of data to the minute, so the answer must
  // equal the package built at the moment before or after the request.
  void ExpectPackage(const http::Response& got, const Want& want, Clock::time_point before, Clock::time_point after) {
    ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
    EXPECT_EQ(got.headers.Value("Content-Type"), kXlsxType);
    // The second package is built only when the first differs. A request sent at 10:00:59 and
    // answered at 10:01:00 may carry either minute, and both are accepted.
    const bool same = got.body == PackageFor(want, before) || got.body == PackageFor(want, after);
    EXPECT_TRUE(same) << "the download is not the workbook of the expected exercise";
  }
};

// A download is scoped when the query names a scope, or when it names neither a scope, a key nor a
// partial exception. A key or a partial exception alone leaves it unscoped, so the whole catalog
// counts.
TEST_P(WorkbookDownload, ReadsTheScopeRuleOfTheDownloadFromTheQuery) {
  const std::string awkward(kAwkwardKey);
  struct Case {
    std::string query;
    Want want;
  };
  // The fifth row sends key=1, key=+1 and key=1 and expects "1", " 1" and "1": the plus becomes a
  // blank, and nothing is trimmed or merged. The row "scope=" expects one empty key in the scope,
  // which still makes the download scoped. An unknown parameter such as other=1 changes nothing.
  const std::vector<Case> cases = {
      {"", {.scoped = true}},
      {"other=1", {.scoped = true}},
      {"key=1", {.keys = {"1"}, .scoped = false}},
      {"partial=1", {.scoped = false, .partial = {"1"}}},
      {"key=1&key=+1&key=1&partial=1", {.keys = {"1", " 1", "1"}, .scoped = false, .partial = {"1"}}},
      {"scope=", {.scope = {""}, .scoped = true}},
      {"scope=2&key=1", {.keys = {"1"}, .scope = {"2"}, .scoped = true}},
      {"scope=1&scope=" + std::string(kAwkwardKeyQuery) + "&key=" + std::string(kAwkwardKeyQuery) + "&partial=1",
       {.keys = {awkward}, .scope = {"1", awkward}, .scoped = true, .partial = {"1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The clock is read on both sides of the request, and nothing else may come between, or the
    // two candidate packages would no longer enclose the server's own time.
    const auto before = Clock::now();
    http::Response got = Download(c.query);
    const auto after = Clock::now();
    ExpectPackage(got, c.want, before, after);
  }
}

TEST_P(WorkbookDownload, BuildsDifferentWorkbooksForTheCasesTheTablesTellApart) {
  // One moment serves all the packages, so a difference can come only from the exercise and not
  // from the time of data.
  const auto now = Clock::now();
  // Nothing in scope against the whole catalog in scope: the two workbooks must differ for the table above to mean
  // anything.
  EXPECT_NE(PackageFor({.scoped = true}, now), PackageFor({.scoped = false}, now));
  // With key 1 sent, only the scoped flag differs, so the flag must matter even when an exception
  // is chosen.
  EXPECT_NE(PackageFor({.keys = {"1"}, .scoped = true}, now), PackageFor({.keys = {"1"}, .scoped = false}, now));
  // And a description of a partial exception must reach the package for the form table to mean anything.
  EXPECT_NE(PackageFor({.keys = {"1"}, .partial = {"1"}, .descriptions = {{"1", "Note"}}}, now),
            PackageFor({.keys = {"1"}, .partial = {"1"}}, now));
}

// The exercise comes from the query for a POST as well; the body adds descriptions only. An empty
// body is a valid form with none, with or without a charset on its media type.
TEST_P(WorkbookDownload, AnswersAPostWithAnEmptyFormAsTheGetOfTheSameQuery) {
  const std::string query = "scope=1&scope=2&key=1&partial=1";
  const Want want{.keys = {"1"}, .scope = {"1", "2"}, .scoped = true, .partial = {"1"}};
  for (const std::string& type : {std::string(kForm), std::string(kForm) + "; charset=UTF-8"}) {
    SCOPED_TRACE(type);
    const auto before = Clock::now();
    http::Response got = Post(query, "", type);
    const auto after = Clock::now();
    ExpectPackage(got, want, before, after);
  }
}

// The query stays the same in nearly all rows, so the rows differ by the media type and the body.
// A refusal must match the error text exactly, which also shows which rule was hit; an accepted
// form must give the package with exactly the descriptions listed.
TEST_P(WorkbookDownload, AcceptsOrRefusesTheDescriptionForm) {
  const std::string query = "key=1&key=2&partial=1";
  const Want base{.keys = {"1", "2"}, .scoped = false, .partial = {"1"}};
  // These fourteen bytes count towards the body limit, so the size rows subtract them from the
  // padding.
  const std::string prefix = "description.1=";
  // 2 shifted by 20 is 2,097,152 bytes. The row one byte over is refused as unreadable, while the
  // row at the limit is read and then refused for its long description. The different errors show
  // on which side of the limit each one fell.
  const std::size_t cap = std::size_t{2} << 20;
  struct Case {
    std::string name;
    std::optional<std::string> type;
    std::string body;
    // Given per row because one case breaks the query instead of the body.
    std::string target_query;
    int status = 200;
    std::string error;                                // the 400 body
    std::map<std::string, std::string> descriptions;  // the 200 workbook's
  };
  // Lengths count characters after cleaning. "a", CR LF, "b" and 998 more make 1,001 once CR LF is
  // a single LF, so that row is refused; with 997 more they make 1,000, and the blanks and line
  // ends around them are trimmed before the count. A thousand two-byte characters pass although
  // they take 2,000 bytes. Keys are measured in bytes instead, 256 at most, and are refused where
  // a value would be cleaned.
  const std::vector<Case> cases = {
      {"a charset on the media type",
       std::string(kForm) + "; charset=UTF-8",
       "description.1=Note",
       query,
       200,
       "",
       {{"1", "Note"}}},
      {"the media type in capitals",
       "Application/X-WWW-Form-URLEncoded",
       "description.1=Note",
       query,
       200,
       "",
       {{"1", "Note"}}},
      {"text/plain", "text/plain", "description.1=Note", query, 400, kNotAForm, {}},
      {"no media type", std::nullopt, "description.1=Note", query, 400, kNotAForm, {}},
      {"a multipart form", "multipart/form-data; boundary=x", "--x--\r\n", query, 400, kNotAForm, {}},
      {"2 MiB + 1 byte",
       std::string(kForm),
       prefix + std::string(cap + 1 - prefix.size(), 'a'),
       query,
       400,
       kUnreadable,
       {}},
      {"exactly 2 MiB is read",
       std::string(kForm),
       prefix + std::string(cap - prefix.size(), 'a'),
       query,
       400,
       kTooLong,
       {}},
      {"a broken escape in the body", std::string(kForm), "description.1=%zz", query, 400, kUnreadable, {}},
      {"a broken escape in the query", std::string(kForm), "description.1=x", query + "&x=%zz", 400, kUnreadable, {}},
      {"a repeated field", std::string(kForm), "description.1=a&description.1=b", query, 400, kNotADescription, {}},
      {"a repeated field with equal values",
       std::string(kForm),
       "description.1=a&description.1=a",
       query,
       400,
       kNotADescription,
       {}},
      {"an empty key", std::string(kForm), "description.=x", query, 400, kNotADescription, {}},
      {"another field", std::string(kForm), "description.1=x&note=y", query, 400, kNotADescription, {}},
      {"a field named like a query parameter", std::string(kForm), "key=1", query, 400, kNotADescription, {}},
      {"a key with a blank in front", std::string(kForm), "description.+1=x", query, 400, kNotADescription, {}},
      {"a key with a control character", std::string(kForm), "description.1%01=x", query, 400, kNotADescription, {}},
      {"a key that is not UTF-8", std::string(kForm), "description.%FF=x", query, 400, kNotADescription, {}},
      {"a key of 257 bytes",
       std::string(kForm),
       "description." + std::string(257, 'k') + "=x",
       query,
       400,
       kNotADescription,
       {}},
      {"a key of 256 bytes",
       std::string(kForm),
       "description." + std::string(256, 'k') + "=x",
       query,
       200,
       "",
       {{std::string(256, 'k'), "x"}}},
      {"1,001 characters", std::string(kForm), prefix + std::string(1001, 'x'), query, 400, kTooLong, {}},
      {"1,001 characters after CR LF became LF",
       std::string(kForm),
       prefix + "a%0D%0Ab" + std::string(998, 'c'),
       query,
       400,
       kTooLong,
       {}},
      {"1,000 characters with blanks and CR LF around",
       std::string(kForm),
       prefix + "++%0D%0Aa%0D%0Ab" + std::string(997, 'c') + "%0D%0A++",
       query,
       200,
       "",
       {{"1", "a\nb" + std::string(997, 'c')}}},
      {"1,000 two-byte characters",
       std::string(kForm),
       prefix + Repeat("%C3%A9", 1000),
       query,
       200,
       "",
       {{"1", Repeat("\xC3\xA9", 1000)}}},
      {"a value that is not UTF-8", std::string(kForm), prefix + "ok%FF", query, 400, kTooLong, {}},
      {"a lone CR, a TAB and control characters",
       std::string(kForm),
       prefix + "a%0Db%09c%01%7F%C2%85d",
       query,
       200,
       "",
       {{"1", "a\nb\tcd"}}},
      {"a value that cleans to nothing is dropped", std::string(kForm), prefix + "+%0D%0A%01+", query, 200, "", {}},
      {"a description of an NFR that is no partial exception",
       std::string(kForm),
       "description.2=Full&description.4=x",
       query,
       200,
       "",
       {{"2", "Full"}, {"4", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Clock::now();
    http::Response got = Post(c.target_query, c.body, c.type);
    const auto after = Clock::now();
    // A refusal carries JSON and no workbook, so the package comparison is skipped for it.
    if (c.status != 200) {
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.error);
      EXPECT_EQ(got.headers.Value("Content-Type"), http::kJsonType);
      continue;
    }
    // The base exercise is copied for each row, so descriptions from one row cannot reach the
    // next.
    Want want = base;
    want.descriptions = c.descriptions;
    ExpectPackage(got, want, before, after);
  }
}

// The broken catalog takes precedence over a bad form: each row must give the same 500, though
// four of them would be refused with 400 on a working catalog. Moving the form check ahead of the
// catalog would change those answers.
TEST_P(WorkbookDownload, AnswersACatalogFailureWith500EvenWhenTheFormIsAlsoBad) {
  // The router reads the same database, so the dropped table makes its next load fail. If the drop
  // failed, the rows below would test a working catalog, hence the assertion.
  ASSERT_TRUE(conn_->Exec("DROP TABLE security_nfrs").ok());
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a GET", "GET", std::nullopt, ""},
      {"a good POST", "POST", std::string(kForm), "description.1=x"},
      {"text/plain", "POST", "text/plain", "description.1=x"},
      {"a repeated field", "POST", std::string(kForm), "description.1=x&description.1=x"},
      {"1,001 characters", "POST", std::string(kForm), "description.1=" + std::string(1001, 'x')},
      {"2 MiB + 1 byte", "POST", std::string(kForm), std::string((std::size_t{2} << 20) + 1, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response got = Call(c.method, std::string(kWorkbookDownloadPath) + "?key=1", c.body, c.type);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, kBuildFailed);
  }
}

TEST(WorkbookDownloadServices, AnswerAMissingServiceWith500) {
  // The handler is called directly with default services, since the router of the fixture has all
  // of them. It must answer like a catalog that cannot be read, not fail on the absent service.
  http::Handler handler = exceptionsWorkbookDownload(CatalogServices{});
  http::Request request = http::MakeRequest("GET", std::string(kWorkbookDownloadPath));
  http::Response got = handler(request);
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, kBuildFailed);
}

TEST_P(WorkbookDownload, SendsTheAttachmentHeadersWithTheLocalDateOfTheRequest) {
  // Declared before the first change of zone, so its destructor restores TZ even when an assertion
  // leaves the test early.
  ZoneGuard zone;
  std::vector<std::string> names;
  // Twenty-six hours apart, so the two zones never share a date.
  for (const char* tz : {"AAA-14", "BBB12"}) {
    SCOPED_TRACE(tz);
    // The sign in such a zone counts westwards, so AAA-14 is fourteen hours ahead of UTC and BBB12
    // twelve behind. At 11:00 UTC on the 5th the first reads 01:00 on the 6th and the second 23:00
    // on the 4th.
    zone.Set(tz);
    const auto before = Clock::now();
    http::Response got = Download("key=1");
    const auto after = Clock::now();
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Value("Content-Type"), kXlsxType);
    EXPECT_EQ(got.headers.Value("Cache-Control"), "no-store");
    const std::string disposition(got.headers.Value("Content-Disposition"));
    // The expected names are worked out in the zone just set. Midnight may pass during the
    // request, so the date on either side of it is accepted.
    const std::string at_before = "attachment; filename=\"veskapp-exceptions-workbook-" + LocalDate(before) + ".xlsx\"";
    const std::string at_after = "attachment; filename=\"veskapp-exceptions-workbook-" + LocalDate(after) + ".xlsx\"";
    EXPECT_TRUE(disposition == at_before || disposition == at_after) << disposition;
    names.push_back(disposition);
    // Two downloads on the same day get the same name.
    http::Response again = Download("");
    // The names are compared only while the local day is unchanged, because a midnight between the
    // two downloads rightly changes the second name. The second one has an empty query, so the
    // name cannot depend on the exercise.
    if (LocalDate(after) == LocalDate(Clock::now())) {
      EXPECT_EQ(again.headers.Value("Content-Disposition"), disposition);
    }
  }
  // Both entries exist here, since a failed assertion in the loop would have ended the test.
  EXPECT_NE(names[0], names[1]);
}

// Each test of the fixture runs once per engine, with the engine's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Engines, WorkbookDownload, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const auto& param_info) { return std::string(testing::EngineName(param_info.param)); });

// Calls the cleaning directly, without a form around it, so raw bytes can be given that would need
// escapes in a request. A refused value must come back with empty text, never a half-cleaned one.
TEST(WorkbookDownloadPieces, CleanDescriptionsByTheValueRules) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // Line ends become LF, control characters go, and white space at both ends is trimmed, the wide
  // Unicode blanks included, while an inner tab stays. The replacement character is valid input
  // and must pass, so it cannot serve as the sign of a decoding failure. An encoded surrogate is
  // refused as invalid UTF-8. One literal is split because a hex escape would otherwise take in
  // the "e" that follows it.
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"a\r\nb\rc\nd", true, "a\nb\nc\nd"},
      {"\t keep\tinner tabs \t", true, "keep\tinner tabs"},
      {"x\x01\x1F\x7F\xC2\x80\xC2\x9Fy", true, "xy"},
      {"\xE2\x80\x83"
       "em space\xE3\x80\x80",
       true, "em space"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
      {"bad \xC3", false, ""},
      {"\xED\xA0\x80", false, ""},
      {std::string(1000, 'x'), true, std::string(1000, 'x')},
      {std::string(1001, 'x'), false, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    // Only the first forty bytes name the case, so a failure on a thousand characters stays
    // readable.
    SCOPED_TRACE(c.in.substr(0, 40));
    CleanedDescription got = cleanDescription(c.in);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.text, c.out);
  }
}

// A key is never repaired: outer white space, a control character or invalid UTF-8 refuses it,
// because a cleaned key could match a different NFR than the one sent.
TEST(WorkbookDownloadPieces, CheckDescriptionKeysByTheKeyRules) {
  struct Case {
    std::string key;
    bool valid;
  };
  // The no-break space after "1" counts as white space like the tab, and 256 bytes is the last
  // length allowed. Letters outside ASCII are fine within a key.
  const std::vector<Case> cases = {
      {"1", true},
      {"a/b c&<x>", true},
      {std::string(256, 'k'), true},
      {"", false},
      {std::string(257, 'k'), false},
      {" 1", false},
      {"1\t", false},
      {"1\xC2\xA0", false},
      {"a\x01"
       "b",
       false},
      {"a\xC2\x85"
       "b",
       false},
      {"\xFF", false},
      {"\xC3\xA9t\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 40));
    EXPECT_EQ(validDescriptionKey(c.key), c.valid);
  }
}

TEST(WorkbookDownloadPieces, ReadTheDescriptionFormWhateverTheCaseOfItsMediaType) {
  struct Case {
    std::string content_type;
    bool form;
  };
  // The type is compared without regard to case or to blanks around it, and up to the semicolon
  // only. It must match in full: a longer name with the same beginning fails, and so does the form
  // type when it stands only in a parameter.
  const std::vector<Case> cases = {
      {"APPLICATION/X-WWW-FORM-URLENCODED", true},
      {"application/x-www-form-urlencoded; Charset=\"UTF-8\"", true},
      {" Application/X-WWW-Form-Urlencoded ;charset=utf-8", true},
      // Only the type counts, so a parameter that breaks the syntax does not refuse the form.
      {"application/x-www-form-urlencoded; charset", true},
      {"application/x-www-form-urlencoded-x", false},
      {"Text/Plain; x=application/x-www-form-urlencoded", false},
      {"Multipart/Form-Data; boundary=x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    http::Request request = http::MakeRequest("POST", std::string(kWorkbookDownloadPath) + "?partial=1");
    request.headers.Set("Content-Type", c.content_type);
    // The body is a good form in each row, so a refusal can come only from the media type.
    request.body = "description.1=Note";
    auto descriptions = exceptionDescriptions(request);
    if (c.form) {
      ASSERT_TRUE(descriptions.ok()) << descriptions.error().Message();
      EXPECT_EQ(*descriptions, (std::map<std::string, std::string>{{"1", "Note"}}));
    } else {
      // The error may be read only once the result is known to have failed, so this has to stop
      // the case when it does not hold.
      ASSERT_FALSE(descriptions.ok());
      EXPECT_EQ(descriptions.error().Message(), "the descriptions are not sent as a form");
    }
  }
}

// ---------------------------------------------------------------------------
// Over a socket

bhttp::response<bhttp::string_body> Exchange(std::uint16_t port, const std::string& request) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // The request goes out as given, unchecked, which lets a test send a header whose declared body
  // never follows.
  asio::write(socket, asio::buffer(request));
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Sixty-four MiB replaces the parser's smaller default, so a large package is not cut off by the
  // client.
  parser.body_limit(64u << 20);
  // Blocks until the response is complete and throws on a broken one, which fails the test.
  bhttp::read(socket, buffer, parser);
  return parser.release();
}

// Each line in headers must bring its own CR LF, because the blank line that ends the header is
// added straight after Content-Length. The Host value is fixed and need not name the port in use.
std::string RawRequest(std::string_view method, std::string_view target, std::string_view headers,
                       std::string_view body) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Puts a real server in front of the fixture's router and runs it on a thread of its own, so a
// test can act as a client over TCP. The database and the helpers that build the expected package
// stay those of the base class.
class ServedWorkbook : public WorkbookDownload {
 protected:
  void SetUp() override {
    WorkbookDownload::SetUp();
    // A skip or a fatal failure in the base only returns from its own SetUp, so it has to be
    // checked here before a server is started on a router that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    // Port 0 lets the system choose a free one, so parallel runs do not collide; tests ask the
    // server for it with Port().
    server_ = std::make_unique<http::Server>(http::ServerConfig{.listen_addr = "127.0.0.1:0"}, router_);
    ASSERT_TRUE(server_->Listen().ok());
    // Listening comes first, so the port is known before a client needs it, and a failure leaves
    // no thread behind.
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // The server is told to stop before the join, which would otherwise wait for Serve without
    // end. Both checks matter after a skipped SetUp, where neither member was set.
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<http::Server> server_;
  // Must be joined before the fixture is destroyed, as destroying a joinable thread ends the whole
  // process.
  std::thread serving_;
};

TEST_P(ServedWorkbook, DownloadsAWorkbookWhoseFormulasRecalculateToTheirCachedValues) {
  const std::string awkward(kAwkwardKey);
  const std::string query = "scope=1&scope=2&scope=4&scope=" + std::string(kAwkwardKeyQuery) +
                            "&key=1&key=4&key=" + std::string(kAwkwardKeyQuery) + "&partial=4";
  const Want want{.keys = {"1", "4", awkward},
                  .scope = {"1", "2", "4", awkward},
                  .scoped = true,
                  .partial = {"4"},
                  .descriptions = {{"4", "Encrypted on the\nwide-area links only"}}};
  // The plus signs stand for blanks and the encoded CR LF must arrive as the single LF in the
  // expected description.
  const std::string body = "description.4=Encrypted+on+the%0D%0Awide-area+links+only";
  const auto before = Clock::now();
  auto got = Exchange(server_->Port(), RawRequest("POST", std::string(kWorkbookDownloadPath) + "?" + query,
                                                  "Content-Type: application/x-www-form-urlencoded\r\n", body));
  const auto after = Clock::now();
  ASSERT_EQ(got.result_int(), 200) << got.body().substr(0, 200);
  EXPECT_EQ(got[bhttp::field::content_type], kXlsxType);
  EXPECT_EQ(got[bhttp::field::cache_control], "no-store");
  // Only the fixed part of the name is compared, as the date in it depends on the day.
  EXPECT_TRUE(
      got[bhttp::field::content_disposition].starts_with("attachment; filename=\"veskapp-exceptions-workbook-"));

  // The model the server wrote; its formula cells carry the cached values the file holds.
  exceptionbook::WorkbookBuild model = BuildFor(want, before);
  std::ostringstream written;
  ASSERT_TRUE(model.Workbook.Write(written).ok());
  const bool same = got.body() == written.str() || got.body() == PackageFor(want, after);
  // The recalculation below walks the model's cells but recalculates the bytes received, so the
  // two must be known to agree first.
  ASSERT_TRUE(same) << "the download is not the workbook of the exercise sent";

  // LibreOffice works the formulas out anew, independent of the code that stored the cached
  // values.
  auto calc = testing::RecalculateWithCalc(got.body());
  ASSERT_TRUE(calc.ok()) << calc.error().Message();
  int formulas = 0;
  for (std::size_t i = 0; i < model.Workbook.SheetCount(); ++i) {
    const xlsx::Sheet& sheet = model.Workbook.SheetAt(i);
    const auto size = sheet.Size();
    // Rows and columns count from 1, and the size is the last one in use, so both ends are
    // included.
    for (int r = 1; r <= size.rows; ++r) {
      for (int c = 1; c <= size.cols; ++c) {
        const xlsx::Cell cell = sheet.CellAt(r, c);
        // Constant cells have nothing to recalculate; the two formula kinds differ in whether the
        // result is a number or text.
        if (cell.kind != xlsx::kindFormula && cell.kind != xlsx::kindFormulaText) continue;
        ++formulas;
        const std::string ref = xlsx::Ref(c, r);
        SCOPED_TRACE(sheet.Name() + "!" + ref + " = " + cell.formula);
        if (cell.kind == xlsx::kindFormula) {
          const auto number = calc->Number(sheet.Name(), ref);
          ASSERT_TRUE(number.has_value()) << calc->Text(sheet.Name(), ref);
          // The tolerance is relative above 1 and fixed below it: a cached 250 may differ by
          // 2.5e-10, a cached 0.2 by 1e-12. The lower bound keeps a cached zero from demanding an
          // exact match.
          EXPECT_LE(std::abs(*number - cell.number), 1e-12 * std::max(1.0, std::abs(cell.number)));
        } else {
          EXPECT_EQ(calc->Text(sheet.Name(), ref), cell.text);
        }
      }
    }
  }
  // Without this a workbook that lost its formulas would pass, since the loops would compare
  // nothing.
  EXPECT_GT(formulas, 0);
}

TEST_P(ServedWorkbook, RefusesAFormOverTwoMebibytesBeforeReadingIt) {
  // Only the header goes out: the server answers from the declared length.
  std::string request = "POST " + std::string(kWorkbookDownloadPath) +
                        "?key=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string((std::size_t{2} << 20) + 1) + "\r\n\r\n";
  // The client sends no body, so a server that waited for the 2,097,153 bytes announced would
  // leave this call hanging.
  auto got = Exchange(server_->Port(), request);
  EXPECT_EQ(got.result_int(), 400);
  // The same text as for an oversized body that is really sent, so both routes to the limit look
  // alike to a client.
  EXPECT_EQ(got.body(), kUnreadable);
}

// Tests belong to the fixture they name, so those of WorkbookDownload do not run a second time
// here.
INSTANTIATE_TEST_SUITE_P(Engines, ServedWorkbook, ::testing::Values(Engine::SQLite),
                         [](const auto& param_info) { return std::string(testing::EngineName(param_info.param)); });

}  // namespace
}  // namespace vesk::app
