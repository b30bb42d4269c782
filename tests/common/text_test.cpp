#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::common {
namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

void ExpectQuotes(const QuoteCase* begin, const QuoteCase* end) {
  for (const QuoteCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(testing::PrintToString(std::string(c->in)));
    EXPECT_EQ(Quote(c->in), c->want);
  }
}

TEST(Quote, EscapesQuotesBackslashesAndNamedControls) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\data)", R"("C:\\data")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
  };
  ExpectQuotes(std::begin(cases), std::end(cases));
}

TEST(Quote, EscapesOtherControlBytesAsHex) {
  const QuoteCase cases[] = {
      {std::string_view("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"a\x1b[0mb", R"("a\x1b[0mb")"},
  };
  ExpectQuotes(std::begin(cases), std::end(cases));
}

TEST(Quote, EscapesInvalidUtf8AsHexBytes) {
  const QuoteCase cases[] = {
      {"\xff", R"("\xff")"},
      {"a\xfe\xffz", R"("a\xfe\xffz")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xef\xbf\xbd", "\"\ufffd\""},  // a real U+FFFD is printable
  };
  ExpectQuotes(std::begin(cases), std::end(cases));
}

TEST(Quote, KeepsPrintableUnicodeAsItIs) {
  const QuoteCase cases[] = {
      {"héllo wörld", "\"héllo wörld\""},
      {"日本語", "\"日本語\""},
      {"😀", "\"😀\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark
      {"€ ½ §", "\"€ ½ §\""},
  };
  ExpectQuotes(std::begin(cases), std::end(cases));
}

TEST(Quote, EscapesNonPrintableCodePointsInLowerCaseHex) {
  const QuoteCase cases[] = {
      {"\u0085", R"("\u0085")"},  // C1 control
      {"a\u00a0b", R"("a\u00a0b")"},  // no-break space: only the ASCII space prints
      {"\u00ad", R"("\u00ad")"},      // soft hyphen, a format character
      {"\u2003", R"("\u2003")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  ExpectQuotes(std::begin(cases), std::end(cases));
}

TEST(HtmlEscape, ReplacesTheFiveMarkupCharacters) {
  struct Case {
    std::string_view in;
    std::string_view numeric;
    std::string_view named;
  } cases[] = {
      {"", "", ""},
      {"plain, äöü", "plain, äöü", "plain, äöü"},
      {R"(<a href="x">Tom & Jerry's</a>)", "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;",
       "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      // One pass: references already in the text are escaped once, not decoded.
      {"&lt; &#34;", "&amp;lt; &amp;#34;", "&amp;lt; &amp;#34;"},
      {"\"\"", "&#34;&#34;", "&quot;&quot;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HtmlEscape(c.in), c.numeric);
    EXPECT_EQ(HtmlEscape(c.in, QuoteStyle::Numeric), c.numeric);
    EXPECT_EQ(HtmlEscape(c.in, QuoteStyle::Named), c.named);
  }
}

TEST(MaskPassword, HidesThePasswordOfAUrl) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"postgres://user:secret@localhost:5432/vesk?sslmode=disable",
       "postgres://user:xxxxx@localhost:5432/vesk?sslmode=disable"},
      {"postgresql://u:s3cr%40t%2F@db.example.org/vesk", "postgresql://u:xxxxx@db.example.org/vesk"},
      {"postgres://u:p@ss@host/db", "postgres://u:xxxxx@host/db"},  // the last '@' ends the user info
      {"postgres://u:a:b@host", "postgres://u:xxxxx@host"},
      {"postgres://u:@host/db", "postgres://u:xxxxx@host/db"},  // an empty password is still one
      {"postgres://user:secret@host", "postgres://user:xxxxx@host"},
      {"postgres://user:secret@", "postgres://user:xxxxx@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPassword(c.in), c.want);
  }
}

TEST(MaskPassword, HidesThePasswordOfAKeywordString) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"host=h user=u password=secret dbname=d", "host=h user=u password=xxxxx dbname=d"},
      {"password=secret", "password=xxxxx"},
      {"host=h password=secret", "host=h password=xxxxx"},
      {R"(host=h password='a b\'c' dbname=d)", "host=h password=xxxxx dbname=d"},
      {"host = h password = secret  dbname=d", "host = h password=xxxxx  dbname=d"},
      {"host=h\tpassword=''\tdbname=d", "host=h\tpassword=xxxxx\tdbname=d"},
      {R"(password=a\ b dbname=d)", "password=xxxxx dbname=d"},  // escaped space inside the value
      {"password='unterminated dbname=d", "password=xxxxx"},
      {"password=one password=two", "password=xxxxx password=xxxxx"},
      {"host=h passwordx=v", "host=h passwordx=v"},
      {"host=h application_name='password=no'", "host=h application_name='password=no'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPassword(c.in), c.want);
  }
}

TEST(MaskPassword, LeavesAddressesWithoutPasswordUnchanged) {
  std::string_view cases[] = {
      "",
      "/tmp/x.db",
      "vesk.db",
      R"(C:\data\veskapp.db)",
      "file:/tmp/x.db?mode=ro",
      "postgres://user@host/db",
      "postgres://host:5432/db",
      "postgres://host/db?user=a:b@c",  // '@' after the authority is no user info
      "postgres://host/db#u:p@x",
      "host=h user=u dbname=d",
      "1nvalid://u:p@host",  // not a scheme
  };
  for (std::string_view in : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MaskPassword(in), in);
  }
}

TEST(Base64Encode, WritesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"ada@example.com:t0k", "YWRhQGV4YW1wbGUuY29tOnQwaw=="},
      {std::string_view("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Base64Encode(c.in), c.out);
  }
}

}  // namespace
}  // namespace vesk::common
