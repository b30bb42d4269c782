// The handler frame both catalogs share: the upload reading, the import and
// export answers and the link rebuild after a change, over a link table that
// fails where a case says.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <variant>

#include "catalogfile/handler.hpp"

namespace vesk::catalogfile {
namespace {

const common::Error kNotOurFile = common::Error::New("not our catalog file");

constexpr CatalogTexts kTexts = {
    .refusal = &kNotOurFile,
    .file_stem = "our_file",
    .export_failed = "failed to export ours",
    .export_empty = "ours is empty",
    .linking_failed = "imported, linking failed: ",
    .counting_failed = "imported, counting failed: ",
};

// A link table that fails its rebuild or its count when told to, and says
// how often it was rebuilt.
class Links final : public linkBuilder {
 public:
  bool fail_rebuild = false;
  bool fail_count = false;
  int rebuilds = 0;
  common::Result<LinkCounts> Counts() override {
    if (fail_count) return common::Error::New("count down");
    return LinkCounts{.Matched = 3, .Unmatched = 2, .Unmapped = 1};
  }
  common::Status Rebuild() override {
    ++rebuilds;
    if (fail_rebuild) return common::Error::New("rebuild down");
    return {};
  }
};

http::Request Upload(std::string body, std::string_view content_type) {
  http::Request request = http::MakeRequest("POST", "/import");
  if (!content_type.empty()) request.headers.Set("Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

std::string Part(std::string_view name, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"f.json\"\r\n\r\n" +
         std::string(content) + "\r\n--XyZ--\r\n";
}

TEST(ReadUpload, TakesTheFilePartOrTheBodyAndRefusesTheRest) {
  constexpr std::string_view kForm = "multipart/form-data; boundary=XyZ";
  struct Case {
    const char* name;
    std::string body;
    std::string_view content_type;
    int status;        // 0: read
    std::string want;  // the file, or the refusal's message
  } cases[] = {
      {"a raw body", "{\"1\": {}}", "application/json", 0, "{\"1\": {}}"},
      {"a body without a type", " {} ", "", 0, " {} "},
      {"the file part", Part("file", "{}"), kForm, 0, "{}"},
      {"a form without the part", Part("other", "{}"), kForm, 400, "no catalog file was uploaded: http: no such file"},
      {"blanks", " \r\n\t ", "application/json", 400, "the uploaded file is empty"},
      {"a part of blanks", Part("file", "  "), kForm, 400, "the uploaded file is empty"},
      {"past the cap", std::string(kMaxUploadBytes + 1, ' '), "application/json", 413,
       "failed to read the uploaded file: http: request body too large"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto upload = ReadUpload(Upload(std::move(c.body), c.content_type));
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(upload)) << std::get<UploadRefusal>(upload).message;
      EXPECT_EQ(std::get<std::string>(upload), c.want);
    } else {
      ASSERT_TRUE(std::holds_alternative<UploadRefusal>(upload));
      EXPECT_EQ(std::get<UploadRefusal>(upload).status, c.status);
      EXPECT_EQ(std::get<UploadRefusal>(upload).message, c.want);
    }
  }
}

TEST(UploadLimit, CapsTheBodyAndWordsItsAnswers) {
  http::BodyLimit limit = UploadLimit();
  EXPECT_EQ(limit.max_bytes, kMaxUploadBytes);
  EXPECT_EQ(limit.answer.status, 413);
  EXPECT_EQ(limit.answer.body, R"({"error":"failed to read the uploaded file: http: request body too large"})");
  ASSERT_TRUE(limit.unreadable);
  http::Response broken = limit.unreadable("broken chunk");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, R"({"error":"failed to read the uploaded file: broken chunk"})");
}

TEST(ImportAnswer, GivesTheFiguresWithTheLinkCountsOrSaysWhatFailed) {
  const ImportCounts counts{.Imported = 4, .Added = 1, .Removed = 2};
  struct Case {
    const char* name;
    common::Result<ImportCounts> imported;
    bool links, fail_rebuild, fail_count;
    int status;
    std::string body;
  } cases[] = {
      {"without a link table", counts, false, false, false, 200, R"({"added":1,"imported":4,"removed":2})"},
      {"with the link counts", counts, true, false, false, 200,
       R"({"added":1,"imported":4,"links":{"matched":3,"unmatched":2,"unmapped":1},"removed":2})"},
      {"a refused file", Refusal(kNotOurFile, "it holds nothing"), true, false, false, 400,
       R"({"error":"not our catalog file: it holds nothing"})"},
      {"a failed store", common::Error::New("disk full"), true, false, false, 500,
       R"({"error":"import failed and was rolled back: disk full"})"},
      {"a failed rebuild", counts, true, true, false, 500, R"({"error":"imported, linking failed: rebuild down"})"},
      {"a failed count", counts, true, false, true, 500, R"({"error":"imported, counting failed: count down"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Links links;
    links.fail_rebuild = c.fail_rebuild;
    links.fail_count = c.fail_count;
    http::Response r = ImportAnswer(c.imported, c.links ? &links : nullptr, kTexts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(links.rebuilds, c.links && c.imported.ok() ? 1 : 0)
        << "the link table is rebuilt after a stored import only";
  }
}

TEST(ExportAnswer, SendsTheFileAsAnAttachmentNamedByTheTime) {
  http::Response r = ExportAnswer(ExportedFile{.Bytes = "{\n}\n", .Count = 2}, kTexts);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n}\n");
  EXPECT_EQ(r.headers.Value("Content-Type"), http::kJsonType);
  EXPECT_TRUE(std::regex_match(std::string(r.headers.Value("Content-Disposition")),
                               std::regex(R"(attachment; filename="our_file-\d{8}-\d{6}\.json")")))
      << r.headers.Value("Content-Disposition");
  EXPECT_EQ(r.headers.Value("X-Record-Count"), "2");
  EXPECT_EQ(r.headers.Value("Cache-Control"), "no-store");
}

TEST(ExportAnswer, SaysWhyThereIsNoFile) {
  struct Case {
    const char* name;
    common::Result<ExportedFile> file;
    int status;
    std::string body;
  } cases[] = {
      {"an empty catalog", ExportedFile{.Bytes = "{\n}\n", .Count = 0}, 404, R"({"error":"ours is empty"})"},
      {"a failed read", common::Error::New("disk gone"), 500, R"({"error":"failed to export ours"})"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = ExportAnswer(std::move(c.file), kTexts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Value("Content-Disposition"), "");
  }
}

TEST(RebuiltAnswer, AnswersOnlyOnceTheLinkTableIsRebuilt) {
  Links links;
  EXPECT_EQ(RebuiltAnswer(nullptr, http::Empty(204)).status, 204);
  EXPECT_EQ(RebuiltAnswer(&links, http::Empty(204)).status, 204);
  EXPECT_EQ(links.rebuilds, 1);
  links.fail_rebuild = true;
  http::Response failed = RebuiltAnswer(&links, http::Json(200, "{}"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"failed to rebuild NFR-requirement links"})");
}

}  // namespace
}  // namespace vesk::catalogfile
