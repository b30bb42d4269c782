/*
 * Checks how form fields and uploaded files are read out of a request body, with every request
 * built in memory and no socket involved. The Content-Type decides the path: urlencoded text,
 * multipart parts, or a raw body taken whole. Refusals are compared by error kind, so a broken
 * body, a missing part and a wrong media type must stay distinct. The table tests run their rows
 * under SCOPED_TRACE, which names the row in a failure. ASSERT comes before a result is opened,
 * and since it returns from the test, a failed one also skips the rows after it.
 */
#include <gtest/gtest.h>

#include "http/http.hpp"

namespace vesk::http {
namespace {

// Builds the request in memory, so the body reaches the parser byte for byte and no Content-Length
// is set here. The body is taken by value and moved in, which lets a caller pass a temporary or
// keep its own copy.
Request Posted(std::string_view content_type, std::string body) {
  Request r = MakeRequest("POST", "/upload");
  r.headers.Set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

// With this boundary a delimiter line in a body is "--XyZ" and the closing one is "--XyZ--"; a
// body written with another boundary would not match.
constexpr std::string_view kMultipartType = "multipart/form-data; boundary=XyZ";

TEST(PostForm, ReadsUrlEncodedBodies) {
  // The charset parameter must not hide the media type. In the body "a+b" decodes to "a b" and
  // "%3C%3E" to "<>", both under "d" in order, while "e=" is present with an empty value.
  auto form = PostForm(Posted("application/x-www-form-urlencoded; charset=UTF-8", "d=a+b&d=%3C%3E&e="));
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->All("d"), (std::vector<std::string>{"a b", "<>"}));
  EXPECT_EQ(form->Get("e"), "");
}

TEST(PostForm, ReadsTheFieldsOfMultipartBodiesButNotTheirFiles) {
  // Part "f" has a file name, which makes it a file and keeps it out of the pairs; only "a" is
  // left. A caller that wants the file has to ask FormFile for it.
  auto form = PostForm(Posted(kMultipartType,
                              "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                              "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.json\"\r\n\r\n{}\r\n"
                              "--XyZ--\r\n"));
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->Pairs(), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

TEST(PostForm, GivesNothingForOtherBodies) {
  // The body would read as a=1 if it were decoded, so the empty result shows that the media type
  // decides. Another type is an empty form and not an error.
  auto form = PostForm(Posted("application/json", "a=1"));
  ASSERT_TRUE(form.ok());
  EXPECT_TRUE(form->Pairs().empty());
}

TEST(PostForm, ReadsFormsWhateverTheCaseOfTheirMediaType) {
  // The part's own header is in mixed case too, "Form-Data" and "Name", so the folding has to hold
  // inside the body as well as in the request header.
  const std::string multipart = "--XyZ\r\nContent-Disposition: Form-Data; Name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n";
  struct Case {
    const char* content_type;
    std::string body;
  } cases[] = {
      {"Application/X-WWW-Form-URLEncoded", "a=1"},
      {"APPLICATION/X-WWW-FORM-URLENCODED; CHARSET=UTF-8", "a=1"},
      {"Multipart/Form-Data; boundary=XyZ", multipart},
      {"multipart/form-data; BOUNDARY=\"XyZ\"", multipart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto form = PostForm(Posted(c.content_type, c.body));
    ASSERT_TRUE(form.ok()) << form.error().Message();
    EXPECT_EQ(form->Pairs(), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
  }
}

TEST(FormFile, FindsTheNamedPartWithItsBytesAndFileName) {
  // One line starts with the delimiter's characters but goes on with other text, so it belongs to
  // the content. A search for "--XyZ" alone would cut the file short there.
  std::string bytes = "line one\r\n--XyZ is not a delimiter here\r\n\x00\xff";
  bytes.push_back('\0');
  // Two layers of escaping apply to the file name. The C++ literal puts
  // C:\\data\\security_nfrs.json in the header, unquoting turns each pair into one backslash, and
  // only what follows the last backslash is kept as the file name.
  Request r =
      Posted("Multipart/Form-Data; boundary=\"XyZ\"",
             "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
             "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\\\data\\\\security_nfrs.json\"\r\n"
             "Content-Type: application/json\r\n\r\n" +
                 bytes + "\r\n--XyZ--");
  auto part = FormFile(r, "file");
  ASSERT_TRUE(part.ok()) << part.error().Message();
  // The CRLF just before the closing delimiter belongs to the delimiter, so it is not part of the
  // body, while the line ends inside the content stay.
  EXPECT_EQ(part->body, bytes);
  EXPECT_EQ(part->filename, "security_nfrs.json");
  EXPECT_EQ(part->headers.Value("content-type"), "application/json");

  auto note = FormFile(r, "note");
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(note->body, "hello");
  // No file name is told apart from an empty one: the part gives nullopt, and FormFile still finds
  // it by its name.
  EXPECT_EQ(note->filename, std::nullopt);

  auto missing = FormFile(r, "other");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrMissingFile));
}

TEST(FormFile, RefusesBodiesThatAreNotMultipart) {
  // The media type is refused before the name matters, so the error is ErrNotMultipart and not
  // ErrMissingFile.
  auto part = FormFile(Posted("application/json", "{}"), "file");
  ASSERT_FALSE(part.ok());
  EXPECT_TRUE(part.error().Is(ErrNotMultipart));
}

TEST(ParseMultipart, RefusesMalformedBodies) {
  struct Case {
    std::string why, content_type, body;
  };
  // Each row breaks one rule of the format, and all give the same error kind, even where the fault
  // is in the header, as with a missing boundary. The boundary of 71 characters is one over the
  // limit of 70. A body that just stops, in a part or in its header, is refused and not taken as
  // far as it goes.
  const Case cases[] = {
      {"no boundary", "multipart/form-data", "--XyZ--"},
      {"boundary over 70 characters", "multipart/form-data; boundary=" + std::string(71, 'b'), "--"},
      {"preamble before the first delimiter", std::string(kMultipartType), "hello\r\n--XyZ--"},
      {"no closing delimiter", std::string(kMultipartType),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"},
      {"unterminated part header", std::string(kMultipartType), "--XyZ\r\nContent-Disposition: form-data; name=\"a\""},
      {"bare line feeds", std::string(kMultipartType),
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n1\n--XyZ--"},
      {"part without a name", std::string(kMultipartType),
       "--XyZ\r\nContent-Disposition: form-data\r\n\r\n1\r\n--XyZ--"},
      {"part that is not form-data", std::string(kMultipartType),
       "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--XyZ--"},
      {"header line without a colon", std::string(kMultipartType),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nbogus\r\n\r\n1\r\n--XyZ--"},
      {"unclosed quoted name", std::string(kMultipartType),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--XyZ--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto parts = ParseMultipart(c.content_type, c.body);
    ASSERT_FALSE(parts.ok());
    EXPECT_TRUE(parts.error().Is(ErrMalformedMultipart)) << parts.error().Message();
  }
}

TEST(ParseMultipart, AcceptsAnEmptyFormAndEmptyParts) {
  // A closing delimiter with no part before it is a valid form of zero parts, unlike a body that
  // lacks the closing delimiter.
  auto none = ParseMultipart(std::string(kMultipartType), "--XyZ--\r\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // After the blank line that ends the header comes the CRLF that belongs to the delimiter, so
  // nothing lies between them and the body is "" in a part that still counts.
  auto empty = ParseMultipart(std::string(kMultipartType),
                              "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--XyZ--");
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].body, "");
}

TEST(ParseMediaType, FoldsTypeAndParameterNamesAndUnquotesValues) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  // Type and parameter names are folded to lower case, but values keep theirs: "Boundary=XyZ"
  // gives boundary and XyZ. This matters because a boundary is compared by its exact characters.
  // Inside quotes a semicolon is plain text and a backslash escapes the next character.
  struct Case {
    std::string value;
    std::string type;
    Params params;
    // False for a missing type as well as for broken parameters. The row "; charset=utf-8" has an
    // empty type, yet its parameter is still read.
    bool well_formed;
  } cases[] = {
      {"Multipart/Form-Data; Boundary=XyZ", "multipart/form-data", {{"boundary", "XyZ"}}, true},
      {"text/html;charset=UTF-8", "text/html", {{"charset", "UTF-8"}}, true},
      {" application/x-www-form-urlencoded ; charset = utf-8 ",
       "application/x-www-form-urlencoded",
       {{"charset", "utf-8"}},
       true},
      {"multipart/form-data; boundary=\"a b;c\"; x=1",
       "multipart/form-data",
       {{"boundary", "a b;c"}, {"x", "1"}},
       true},
      {R"(multipart/form-data; boundary="a\"b\\c")", "multipart/form-data", {{"boundary", "a\"b\\c"}}, true},
      {"text/plain;", "text/plain", {}, true},
      {"form-data; name=\"file\"; filename=\"a.json\"", "form-data", {{"name", "file"}, {"filename", "a.json"}}, true},
      // Broken parameters still give the type, for the callers that look at it alone.
      {"Application/X-WWW-Form-URLEncoded; charset", "application/x-www-form-urlencoded", {}, false},
      {"multipart/form-data; boundary=\"open", "multipart/form-data", {}, false},
      {"multipart/form-data; boundary=\"a\" b", "multipart/form-data", {}, false},
      {"text/plain; =x", "text/plain", {}, false},
      {"", "", {}, false},
      {"; charset=utf-8", "", {{"charset", "utf-8"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    MediaType media = ParseMediaType(c.value);
    EXPECT_EQ(media.type, c.type);
    EXPECT_EQ(media.params, c.params);
    EXPECT_EQ(media.well_formed, c.well_formed);
  }
  // Param is asked for the folded name, since that is how the parser stores it, and tells an
  // absent parameter by nullopt.
  EXPECT_EQ(ParseMediaType("multipart/form-data; Boundary=XyZ").Param("boundary"), "XyZ");
  EXPECT_EQ(ParseMediaType("multipart/form-data").Param("boundary"), std::nullopt);
}

TEST(ReadUpload, TakesTheNamedPartOfAnyMultipartCaseElseTheWholeBody) {
  const std::string with_file =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.json\"\r\n\r\n{\"a\":1}\r\n--XyZ--\r\n";
  const std::string without_file = "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n{}\r\n--XyZ--\r\n";
  // One byte over the cap of 128 passed to ReadUpload below. The row with 128 bytes is accepted,
  // so the cap itself is still allowed.
  const std::string big(129, 'x');
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::optional<std::string> file;  // none: refused
    UploadFault fault = UploadFault::kUnreadable;
    // A pointer, so that accepted rows can leave it out. Every refused row has to set it, because
    // the loop dereferences it.
    const common::Error* cause = nullptr;
  } cases[] = {
      {"the file part", std::string(kMultipartType), with_file, "{\"a\":1}"},
      {"the file part, the media type in capitals", "Multipart/Form-Data; boundary=XyZ", with_file, "{\"a\":1}"},
      {"the file part, a quoted boundary", "MULTIPART/FORM-DATA; BOUNDARY=\"XyZ\"", with_file, "{\"a\":1}"},
      {"a raw body", "application/json", "{\"a\":1}", "{\"a\":1}"},
      {"a raw body without a media type", "", "x", "x"},
      {"a raw body of the exact cap", "text/plain", std::string(128, 'x'), std::string(128, 'x')},
      {"no file part", std::string(kMultipartType), without_file, std::nullopt, UploadFault::kNotInForm,
       &ErrMissingFile},
      {"no file part, the media type in capitals", "Multipart/Form-Data; boundary=XyZ", without_file, std::nullopt,
       UploadFault::kNotInForm, &ErrMissingFile},
      {"another multipart type", "Multipart/Mixed; boundary=XyZ", with_file, std::nullopt, UploadFault::kNotInForm,
       &ErrNotMultipart},
      {"a broken multipart body", std::string(kMultipartType), "--XyZ\r\n", std::nullopt, UploadFault::kNotInForm,
       &ErrMalformedMultipart},
      {"a raw body past the cap", "application/json", big, std::nullopt, UploadFault::kUnreadable, &ErrBodyTooLarge},
      {"a multipart body past the cap", "Multipart/Form-Data; boundary=XyZ", big, std::nullopt, UploadFault::kNotInForm,
       &ErrBodyTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = MakeRequest("POST", "/upload");
    // Leaves the header out when the row has no type, so that row tests an absent Content-Type and
    // not an empty one.
    if (!c.content_type.empty()) r.headers.Set("Content-Type", c.content_type);
    r.body = c.body;
    auto upload = ReadUpload(r, "file", 128);
    if (c.file) {
      ASSERT_TRUE(std::holds_alternative<std::string>(upload));
      EXPECT_EQ(std::get<std::string>(upload), *c.file);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<UploadFailure>(upload));
    const auto& failure = std::get<UploadFailure>(upload);
    // The fault follows the declared type and not the cause: the same 129 bytes give kUnreadable
    // as a raw body and kNotInForm as a multipart one, both caused by ErrBodyTooLarge.
    EXPECT_EQ(failure.fault, c.fault);
    EXPECT_TRUE(failure.cause.Is(*c.cause)) << failure.cause.Message();
  }
}

TEST(ReadUpload, TakesThePartOfTheGivenName) {
  // The first part is named "file", so a reader that ignored the given name or took the first part
  // would return "not this". Neither part has a file name, and the content is taken all the same.
  Request r = Posted(kMultipartType,
                     "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nnot this\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"\r\n\r\nthis\r\n--XyZ--\r\n");
  auto upload = ReadUpload(r, "doc", 1024);
  ASSERT_TRUE(std::holds_alternative<std::string>(upload));
  EXPECT_EQ(std::get<std::string>(upload), "this");
}

}  // namespace
}  // namespace vesk::http
