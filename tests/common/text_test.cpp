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
      {"\u0085", R"("\u0085")"},      // C1 control
      {"a\u00a0b", R"("a\u00a0b")"},  // no-break space: only the ASCII space prints
      {"\u00ad", R"("\u00ad")"},      // soft hyphen, a format character
      {"\u2003", R"("\u2003")"},         {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b", R"("\u200b")"},         {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\U000e0001", R"("\U000e0001")"}, {"\U0010ffff", R"("\U0010ffff")"},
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

TEST(MaskPassword, HidesAPasswordGivenAsAQueryParameter) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"postgres://u@h/db?password=secret", "postgres://u@h/db?password=xxxxx"},
      {"postgres://u@h/db?sslmode=require&password=secret&application_name=a",
       "postgres://u@h/db?sslmode=require&password=xxxxx&application_name=a"},
      {"postgres://h?password=secret", "postgres://h?password=xxxxx"},            // no path
      {"postgres://h/db?pass%77ord=secret", "postgres://h/db?pass%77ord=xxxxx"},  // libpq decodes the name
      {"postgres://h/db?%70%61%73%73%77%6F%72%64=secret", "postgres://h/db?%70%61%73%73%77%6F%72%64=xxxxx"},
      {"postgres://h/db?PASSWORD=secret", "postgres://h/db?PASSWORD=xxxxx"},
      {"postgres://h/db?password=s%26c%zzret&x=1", "postgres://h/db?password=xxxxx&x=1"},
      {"postgres://h/db?password=a=b", "postgres://h/db?password=xxxxx"},
      {"postgres://h/db?password=sec#ret&sslmode=disable", "postgres://h/db?password=xxxxx&sslmode=disable"},
      {"postgres://h/db?password=one&sslmode=disable&password=two",
       "postgres://h/db?password=xxxxx&sslmode=disable&password=xxxxx"},
      {"postgres://h/db?password=", "postgres://h/db?password=xxxxx"},
      {"postgres://u:secret@h/db?password=other", "postgres://u:xxxxx@h/db?password=xxxxx"},
      {"https://example.org/x?password=secret", "https://example.org/x?password=xxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPassword(c.in), c.want);
  }
}

TEST(MaskPassword, ReadsThePasswordOfAPostgresUrlAsLibpqDoes) {
  // libpq's user info runs up to the first '/', so '?' and '#' belong to the
  // password there; other URLs end their authority at either.
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"postgres://u:pa?ss@h/db", "postgres://u:xxxxx@h/db"},
      {"postgresql://u:pa#ss@h/db", "postgresql://u:xxxxx@h/db"},
      {"postgres://u:pa?ss@h/db?password=x", "postgres://u:xxxxx@h/db?password=xxxxx"},
      {"postgres://host?user=a:b@c", "postgres://host?user=a:xxxxx@c"},  // libpq's user "host?user=a"
      {"https://host:443?e=a@b", "https://host:443?e=a@b"},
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
      {"PASSWORD=secret host=h", "password=xxxxx host=h"},
      // A password typed with a space and no quotes: the bare words after it
      // are its rest.
      {"password=my secret host=h", "password=xxxxx host=h"},
      {"host=h password=my very secret", "host=h password=xxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPassword(c.in), c.want);
  }
}

// libpq reads the passphrase of the client's TLS key from "sslpassword":
// as much a secret as the password, in every form the address takes.
TEST(MaskPassword, HidesTheTLSKeyPassphraseLikeThePassword) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"host=h sslpassword=secret dbname=d", "host=h sslpassword=xxxxx dbname=d"},
      {"host=h password=one sslpassword='t w\\'o' dbname=d", "host=h password=xxxxx sslpassword=xxxxx dbname=d"},
      {"SSLPassword = secret host=h", "sslpassword=xxxxx host=h"},
      {"sslpassword=my secret host=h", "sslpassword=xxxxx host=h"},
      {"postgres://u@h/db?sslmode=require&sslpassword=secret", "postgres://u@h/db?sslmode=require&sslpassword=xxxxx"},
      {"postgres://u:one@h/db?ssl%70assword=two&password=three",
       "postgres://u:xxxxx@h/db?ssl%70assword=xxxxx&password=xxxxx"},
      {"postgresql://h/db?SSLPASSWORD=secret", "postgresql://h/db?SSLPASSWORD=xxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPassword(c.in), c.want);
  }
  // A key that only ends in "password" is no password.
  EXPECT_EQ(MaskPassword("host=h mysslpassword=v"), "host=h mysslpassword=v");
  EXPECT_EQ(MaskPassword("postgres://h/db?xsslpassword=v"), "postgres://h/db?xsslpassword=v");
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
      "postgres://h/db?passwordx=v&application_name=password",
      "postgres://h/db?x=password=no",
      "postgres://h/db?password",  // a name without a value
      "my secret.db",
  };
  for (std::string_view in : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MaskPassword(in), in);
  }
}

TEST(MaskPasswordIn, HidesWhatLibpqQuotesOfTheAddress) {
  struct Case {
    std::string_view address;
    std::string_view message;
    std::string_view want;
  } cases[] = {
      {"postgres://u:secret@[::1/db", R"(matching "]" in IPv6 host address in URI: "postgres://u:secret@[::1/db")",
       R"(matching "]" in IPv6 host address in URI: "postgres://u:xxxxx@[::1/db")"},
      {"postgres://u:sec%zz@h/db", R"(invalid percent-encoded token: "sec%zz")",
       R"(invalid percent-encoded token: "xxxxx")"},
      {"postgres://h/db?password=s%00t", R"(forbidden value %00 in percent-encoded value: "s%00t")",
       R"(forbidden value %00 in percent-encoded value: "xxxxx")"},
      // libpq takes the user info up to the first '@': the rest is its host.
      {"postgres://u:p@ss@host/db", R"(could not translate host name "ss@host" to address: unknown)",
       R"(could not translate host name "xxxxx" to address: unknown)"},
      {"host=h password=my secret", R"(missing "=" after "secret" in connection info string)",
       R"(missing "=" after "xxxxx" in connection info string)"},
      {"postgres://u@h/db?password=s3cr%40t", "the password s3cr@t, or s3cr%40t, was refused",
       "the password xxxxx, or xxxxx, was refused"},
      {"host=h password='a b\\'c'", "password a b'c refused", "password xxxxx refused"},
      // Pieces away from the password stay, and so does a password text
      // inside another word.
      {"postgres://u:secret@h:1/db?pasword=x",
       R"(invalid URI query parameter: "pasword"; connection to server at "h", port 1 failed: secretly)",
       R"(invalid URI query parameter: "pasword"; connection to server at "h", port 1 failed: secretly)"},
      {"postgres://u@h/db", R"(connection to server at "h" failed)", R"(connection to server at "h" failed)"},
      {"/tmp/x.db", "unable to open database file", "unable to open database file"},
      {"postgres://u@h/db?sslpassword=s%zzt", R"(invalid percent-encoded token: "s%zzt")",
       R"(invalid percent-encoded token: "xxxxx")"},
      {"host=h sslpassword=my secret", R"(missing "=" after "secret" in connection info string)",
       R"(missing "=" after "xxxxx" in connection info string)"},
      {"host=h sslpassword=s3cret", R"(could not decrypt key with s3cret)", R"(could not decrypt key with xxxxx)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(MaskPasswordIn(c.message, c.address), c.want);
  }
}

// What a SQLite path must not read as: libpq would take it for a server's
// address, and a file named after it would hold its password.
TEST(IsKeywordConnectionString, TakesKeyValueWordsWithALibpqKey) {
  struct Case {
    std::string_view text;
    bool reads;
  } cases[] = {
      {"host=127.0.0.1 user=vesk password=S3cr3t dbname=vdb", true},
      {"dbname=vdb", true},
      {"  host = h\tport=5432 ", true},
      {"HOST=h", true},
      {"service=vesk", true},
      {"host=h application_name='two words' sslpassword=x", true},
      {"host=h nonsense=1", true},  // one libpq key is enough: libpq would refuse the other itself
      {"host=", true},
      {"", false},
      {"veskapp.db", false},
      {"/tmp/host=h/x.db", false},
      {"C:\\data\\host=h.db", false},
      {"my data/dbname=x.db", false},  // a bare word first
      {"dbname=x.db backup", false},   // a bare word after the pair
      {"copy=1.db", false},            // no key of libpq
      {"=host", false},
      {"file:veskapp.db?mode=rwc", false},
      {"postgres://u:p@h/db?host=x", false},
      {"postgresql://h/db?dbname=x&user=y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsKeywordConnectionString(c.text), c.reads);
  }
}

TEST(Base64Encode, WritesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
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
