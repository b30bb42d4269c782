/*
 * Pins down the message pieces below the router: query and form decoding, request targets, header
 * fields, ready-made responses, HTTP dates and escaping for URLs. The tests call these functions
 * directly and share no state; only the file test touches the disk, in a directory that it makes
 * and removes. Where absent and empty differ, the expected value is an optional, so that nullopt
 * cannot pass for "" or zero. Most tests are tables of input and expected output, and a new edge
 * case is added as one more row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/http.hpp"
#include "http/http_internal.hpp"

namespace vesk::http {
namespace {

TEST(Values, KeepsRepeatedNamesInOrderAndTellsEmptyFromAbsent) {
  // The name "a" comes three times with others between, so All has to keep the order of the text
  // while Get takes the first. "b=" and a bare "c" both give a present, empty value.
  Values v = Values::Parse("a=1&b=&a=2&c&a=3");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Get("b"), "");
  EXPECT_EQ(v.Get("c"), "");
  EXPECT_TRUE(v.Has("c"));
  EXPECT_FALSE(v.Has("d"));
  EXPECT_EQ(v.Get("d"), std::nullopt);
  EXPECT_TRUE(v.All("d").empty());
}

TEST(Values, DecodesPercentEscapesAndPlusAndSkipsBrokenPairs) {
  struct Case {
    std::string_view encoded;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // A broken escape drops only its own pair: "x=%zz&y=1" still gives y=1. Empty pieces between
  // ampersands vanish, but "=v" is a pair with an empty name. The split is at the first equals
  // sign, so "k=a=b" has the value "a=b".
  const Case cases[] = {
      {"q=a+b%2Bc", {{"q", "a b+c"}}}, {"%E2%82%AC=%C3%A9", {{"\xE2\x82\xAC", "\xC3\xA9"}}},
      {"x=%zz&y=1", {{"y", "1"}}},     {"x=%4&y=2", {{"y", "2"}}},
      {"&&a=1&", {{"a", "1"}}},        {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},       {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Values::Parse(c.encoded).Pairs(), c.want);
  }
}

TEST(Values, ParseStrictRefusesTheWholeTextForOneBrokenEscape) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view encoded;
    std::optional<Pairs> want;  // none: refused
  };
  // The pair rules are those of the lenient reading; only a broken escape differs, and it refuses
  // everything wherever it stands, first or last, in a name or in a value. Empty text is an empty
  // list and not a refusal.
  const Case cases[] = {
      {"q=a+b%2Bc&r=", Pairs{{"q", "a b+c"}, {"r", ""}}},
      {"&&a=1&&", Pairs{{"a", "1"}}},
      {"c&=v&k=a=b", Pairs{{"c", ""}, {"", "v"}, {"k", "a=b"}}},
      {"", Pairs{}},
      {"x=%zz&y=1", std::nullopt},
      {"y=1&x=%4", std::nullopt},
      {"%G0=1", std::nullopt},
      {"y=1&%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    auto parsed = Values::ParseStrict(c.encoded);
    // Presence is compared first, so that the dereference of the expected value below happens only
    // when both sides have one.
    ASSERT_EQ(parsed.has_value(), c.want.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->Pairs(), *c.want);
    }
  }
}

TEST(PercentDecode, LeavesPlusAloneInPathsAndRefusesMalformedEscapes) {
  // The flag says whether a plus means a space. Paths pass false, so "+x" stays as it is while %28
  // and %29 still become brackets.
  EXPECT_EQ(PercentDecode("AC-2%281%29+x", false), "AC-2(1)+x");
  EXPECT_EQ(PercentDecode("a%2Fb", false), "a/b");
  EXPECT_EQ(PercentDecode("a%2", false), std::nullopt);
  EXPECT_EQ(PercentDecode("%G0", true), std::nullopt);
}

TEST(MakeRequest, SplitsTheTargetAtTheFirstQuestionMark) {
  struct Case {
    std::string_view target, path, raw_query;
    std::optional<std::string_view> authority;
  };
  const Case cases[] = {
      {"/reports?scope=a&x=?y", "/reports", "scope=a&x=?y", std::nullopt},
      {"/reports?", "/reports", "", std::nullopt},
      {"/reports", "/reports", "", std::nullopt},
      {"http://127.0.0.1:8080/health?x=1", "/health", "x=1", "127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "/", "", "127.0.0.1:8080"},
      {"http://evil.example?next=/utilities/import", "/", "next=/utilities/import", "evil.example"},
      {"HTTP://Evil.Example:80/a/b", "/a/b", "", "Evil.Example:80"},
      {"http://u@evil.example/a", "/a", "", "u@evil.example"},
      {"http:///a", "/a", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = MakeRequest("GET", c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_query, c.raw_query);
    EXPECT_EQ(r.authority, c.authority ? std::optional<std::string>(*c.authority) : std::nullopt);
  }
  EXPECT_EQ(MakeRequest("GET", "/a?b=1&b=2").query.All("b"), (std::vector<std::string>{"1", "2"}));
}

TEST(Headers, NamesCompareWithoutCaseAndSetReplacesEveryField) {
  Headers h;
  // Add keeps both fields although the names differ only in case, as repeated Set-Cookie fields
  // need. Value gives the first, and Set leaves a single field in place of both.
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Value("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Fields().size(), 2u);
  h.Set("SET-cookie", "c=3");
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Value("Set-Cookie"), "c=3");
  h.Erase("set-COOKIE");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  // Value cannot tell a missing field from an empty one, since both give ""; Has can.
  EXPECT_EQ(h.Value("Set-Cookie"), "");
}

TEST(Responses, CarryTheirContentTypes) {
  struct Case {
    Response response;
    std::string_view type;
  };
  // The row for Empty expects "", which is what Value gives for a field that is not there.
  const Case cases[] = {
      {Json(200, R"({"status":"ok"})"), "application/json; charset=utf-8"},
      {Text(400, "bad"), "text/plain; charset=utf-8"},
      {Html(200, "<p>"), "text/html; charset=utf-8"},
      {Bytes(200, "text/csv", "a,b"), "text/csv"},
      {Empty(204), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.response.headers.Value("Content-Type"), c.type);
  }
}

TEST(Redirect, WritesTheShortHtmlBodyOnlyForGet) {
  Response get = Redirect("GET", 302, "/exceptions");
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.headers.Value("Location"), "/exceptions");
  EXPECT_EQ(get.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/exceptions\">Found</a>.\n\n");

  // The target is escaped for HTML in the body, where a bare quote would end the href attribute
  // early.
  EXPECT_EQ(Redirect("GET", 301, "/a?x=1&y=\"2\"").body,
            "<a href=\"/a?x=1&amp;y=&#34;2&#34;\">Moved Permanently</a>.\n\n");

  // A redirect of another method carries the Location alone, with neither body nor content type.
  Response post = Redirect("POST", 307, "/health");
  EXPECT_EQ(post.headers.Value("Location"), "/health");
  EXPECT_FALSE(post.headers.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

// One reading of the dates on every system, by the grammar's letter.
TEST(HttpDate, ReadsTheThreeFormsByTheGrammarAlone) {
  constexpr std::int64_t kIn2023 = 1700000000;  // 14 Nov 2023
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // A two-digit year is placed by the present: from 2023, 73 is 2073, just 50 years ahead, but 74
  // would be 51 and so means 1974. The day name is not checked against the date: "Thursday,
  // 01-Jan-70" is read as 2070, when that day is a Wednesday. Second 60 is accepted and counts on
  // into the next minute, so the end of 2016 gives the first second of 2017.
  const Case cases[] = {
      // the three forms
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Wed Nov 16 08:49:37 1994", 784975777},
      // years on either side of what time_t or a C library may hold
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},
      {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      {"Sat, 01 Jan 3001 00:00:00 GMT", 32535216000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // two-digit years: not more than 50 years ahead of 2023
      {"Thursday, 01-Jan-70 00:00:00 GMT", 3155760000},
      {"Sunday, 01-Jan-73 00:00:00 GMT", 3250454400},
      {"Tuesday, 01-Jan-74 00:00:00 GMT", 126230400},
      // the calendar
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Thu, 29 Feb 1900 12:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      // names are case sensitive
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"SUNDAY, 06-NOV-94 08:49:37 GMT", std::nullopt},
      {"sun nov  6 08:49:37 1994", std::nullopt},
      // the grammar's blanks, digits and forms, whole
      {"Sun, 06 Nov 1994 08:49:37 GMT and more", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text, kIn2023), c.want);
  }
  // The century follows the present.
  EXPECT_EQ(ParseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT", 0), 0);
}

TEST(File, AnswersTheFileWithTypeLengthAndModificationTime) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("vesk_http_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on file
    // before File reads them. Binary mode keeps the line feed a single byte on every system, which
    // the length of 10 below relies on.
    std::ofstream(dir / "CHANGELOG.md", std::ios::binary) << "# Changes\n";
    // The length is given because the text starts with a NUL, at which a plain literal would end.
    std::ofstream(dir / "blob", std::ios::binary) << std::string("\x00\x01\x02", 3);
  }
  Request req = MakeRequest("GET", "/knowledge/changelog");

  Response md = File(req, dir / "CHANGELOG.md");
  EXPECT_EQ(md.status, 200);
  EXPECT_EQ(md.body, "# Changes\n");
  EXPECT_EQ(md.headers.Value("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(md.headers.Value("Content-Length"), "10");
  EXPECT_TRUE(md.headers.Value("Last-Modified").ends_with(" GMT"));

  // A name without an extension gives no hint of a type, so the general binary one is answered.
  EXPECT_EQ(File(req, dir / "blob").headers.Value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(File(req, dir / "missing.md").status, 404);
  // A directory exists but is no file to send, and is answered like a missing one.
  EXPECT_EQ(File(req, dir).status, 404);
  std::filesystem::remove_all(dir);
}

TEST(UrlEncoding, EscapesPathSegmentsAndFormsAsBrowsersReadThem) {
  // A slash must be escaped or it would split the segment in two, and a space becomes %20 because
  // a plus stands for itself in a path. The é goes out as its two UTF-8 bytes.
  EXPECT_EQ(PathSegmentEscape("a/b c?#%~_.-$&+:=@é"), "a%2Fb%20c%3F%23%25~_.-$&+:=@%C3%A9");
  EXPECT_EQ(PathSegmentEscape(""), "");
  // Names come out sorted, but the values of one name keep their given order: "b a" stays before
  // "", which sorting by value would turn round. Here a space becomes a plus, so a real plus has
  // to be %2B.
  EXPECT_EQ(FormEncode({{"scope", "b a"}, {"key", "x&y=z"}, {"scope", ""}, {"a", "é+"}}),
            "a=%C3%A9%2B&key=x%26y%3Dz&scope=b+a&scope=");
  EXPECT_EQ(FormEncode({}), "");
}

}  // namespace
}  // namespace vesk::http
