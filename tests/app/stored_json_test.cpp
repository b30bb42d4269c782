// The stored JSON documents through the route table, on both engines.
#include "app/stored_json.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/app_internal.hpp"
#include "app/page_router.hpp"
#include "json/reader.hpp"
#include "support/small_stack.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

using json::JsonValue;
using testing::Engine;

// A text that does not parse fails the test but does not stop it: the caller goes on with a
// default JsonValue. The message is built only on failure, so error() is not asked of a good
// result.
JsonValue Parse(std::string_view text) {
  auto doc = json::ParseJson(text);
  EXPECT_TRUE(doc) << doc.error().Message() << "\n" << text.substr(0, 400);
  return doc ? *doc : JsonValue();
}

// Each test runs once per engine, on a temporary database with its own connection and route table.
// Requests go through the router in memory; the helpers that query conn_ look at the table behind
// it.
class StoredJSON : public ::testing::TestWithParam<Engine> {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests may use conn_
  // and router_ unchecked. The connection has to be in place before RouterOver, which dereferences
  // it.
  void SetUp() override {
    db_ = std::make_unique<testing::TempDatabase>(GetParam());
    if (!db_->available()) GTEST_SKIP() << db_->skip_reason();
    auto conn = db::Open(db_->name());
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_ = std::move(*conn);
    router_ = RouterOver(conn_.get());
  }

  // `store` is separate from the connection the other handlers get, so a null one gives a full
  // route table in which just the stored documents lack a database.
  std::shared_ptr<http::Router> RouterOver(db::Conn* store) { return RouterOver(*conn_, store); }

  // Static and free of the fixture's members, so that it also works after conn_ has been reset.
  // Both connections stay owned by the caller and must outlive the router's use of them.
  static std::shared_ptr<http::Router> RouterOver(db::Conn& conn, db::Conn* store) {
    auto handlers = buildHandlers(conn);
    EXPECT_TRUE(handlers);
    handlers->stored_json = store;
    Options options;
    options.ListenAddr = "127.0.0.1:8080";
    auto router = newRouter(options);
    registerCatalogRoutes(*router, *handlers, false);
    return router;
  }

  static http::Response Send(http::Router& router, std::string method, std::string_view target, std::string body) {
    http::Request request = LoopbackRequest(std::move(method), target, std::move(body));
    request.headers.Set("Content-Type", "application/json");
    return router.Serve(request);
  }
  // Without a router argument the request goes to the fixture's own.
  http::Response Send(std::string method, std::string_view target, std::string body = {},
                      http::Router* router = nullptr) {
    return Send(router ? *router : *router_, std::move(method), target, std::move(body));
  }
  http::Response Save(std::string body) { return Send("POST", "/stored-json", std::move(body)); }
  http::Response Get(std::string_view target) { return Send("GET", target); }

  std::int64_t SavedID(const http::Response& saved) {
    EXPECT_EQ(saved.status, 200) << saved.body;
    const JsonValue* id = Parse(saved.body).Find("id");
    return id ? std::stoll(id->NumberText()) : 0;
  }

  // Reads the column directly, because the GET route rewrites the content and would hide what was
  // really stored.
  std::string StoredContent(std::int64_t id) {
    std::string content;
    EXPECT_TRUE(conn_->QueryRow("SELECT content_json FROM stored_json_documents WHERE id = ?", id).Scan(content));
    return content;
  }

  std::int64_t Count() {
    // Starts at -1 so that a failed query cannot pass for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(conn_->QueryRow("SELECT COUNT(*) FROM stored_json_documents").Scan(n));
    return n;
  }

  std::unique_ptr<testing::TempDatabase> db_;
  std::unique_ptr<db::Conn> conn_;
  std::shared_ptr<http::Router> router_;
};

// Blanks around the value are dropped, but those inside it stay, as do number spellings and
// escapes.
TEST_P(StoredJSON, KeepsTheContentsRawBytes) {
  struct Case {
    std::string body;
    std::string stored;
  };
  const Case cases[] = {
      {R"({"content":[]})", "[]"},
      {R"({"content":null})", "null"},
      {R"({"name":"n","content":  "\u0041"  })", R"("\u0041")"},
      {R"({"content":1.50})", "1.50"},
      {"{\"content\" :\n  { \"b\" : 1,\t\"a\" : [ 1.50 , 2 ] }\n}", "{ \"b\" : 1,\t\"a\" : [ 1.50 , 2 ] }"},
      {R"({"Content":"first","CONTENT":{"x":"<&>"}})", R"({"x":"<&>"})"},
      {R"({"c\u006fntent":true,"other":{"content":1}})", "true"},
      // JSON by its grammar, though no double holds the number or no
      // character the escape.
      {R"({"content":1E400})", "1E400"},
      {R"({"content": [1e309] })", "[1e309]"},
      {R"({"content":{"a":-1e400}})", R"({"a":-1e400})"},
      {R"({"content":"\ud800"})", R"("\ud800")"},
      {R"({"name":"\udc00","content":123456789012345678901234567890})", "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::int64_t id = SavedID(Save(c.body));
    EXPECT_EQ(StoredContent(id), c.stored);
  }
}

TEST_P(StoredJSON, RefusesABodyWithoutADocument) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A body that parses but brings no usable content gets the first message, even a bare null or an
  // empty string as content. A body that is malformed, no object, or has a name of the wrong type
  // gets the second. Device names are judged after trimming, without regard to case and with an
  // extension or final dot ignored: " NUL.json " is reported as "NUL.json".
  const Case cases[] = {
      {R"({"name":"x"})", "content must be valid JSON"},
      {R"({"content":""})", "content must be valid JSON"},
      {"null", "content must be valid JSON"},
      {"", "invalid JSON body"},
      {"[]", "invalid JSON body"},
      {R"({"content":[1,)", "invalid JSON body"},
      {R"({"name":5,"content":1})", "invalid JSON body"},
      {R"({"content":1} x)", "invalid JSON body"},
      {R"({"name":"a\u0000b","content":1})", R"(json: "name" holds a NUL character)"},
      // a Windows device's name, which no file there can take
      {R"({"name":"con","content":1})", R"("con": the name is reserved for a device on Windows)"},
      {R"({"name":" NUL.json ","content":1})", R"("NUL.json": the name is reserved for a device on Windows)"},
      {R"({"name":"Com1.","content":1})", R"("Com1.": the name is reserved for a device on Windows)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Save(c.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, json::ErrorJson(c.error));
  }
  // One count after the loop covers every case: had any refused body been stored, it would show
  // here.
  EXPECT_EQ(Count(), 0);
}

TEST_P(StoredJSON, NamesAndDatesASaveAndReadsItBackRewritten) {
  // A blank name or source counts as absent: the name is then made from the clock and the source
  // becomes "manual".
  auto saved = Save(R"({"name":"  ","source":" ","content":{"b":1,"a":[1.50,2]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  JsonValue meta = Parse(saved.body);
  std::vector<std::string> names;
  for (const auto& [name, _] : meta.Members()) names.push_back(name);
  // The answer to a save leaves out the content and has its own member order, unlike the read
  // below, which has its names sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "source", "created_at"}));
  EXPECT_TRUE(std::regex_match(meta.Find("name")->AsString(), std::regex(R"(stored_json_\d{8}_\d{6}\.json)")));
  EXPECT_EQ(meta.Find("source")->AsString(), "manual");
  const std::string created = meta.Find("created_at")->AsString();
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The name and the date are one instant.
  std::string stamp = created.substr(0, 4) + created.substr(5, 2) + created.substr(8, 2) + "_" + created.substr(11, 2) +
                      created.substr(14, 2) + created.substr(17, 2);
  // The digits are cut from fixed offsets of created_at, the hour from 11, the minute from 14 and
  // the second from 17, so a time of 08:05:09 ends the stamp in _080509.
  EXPECT_EQ(meta.Find("name")->AsString(), "stored_json_" + stamp + ".json");

  std::string id = meta.Find("id")->NumberText();
  auto got = Get("/stored-json/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, R"({"content":{"a":[1.5,2],"b":1},"created_at":")" + created + R"(","id":)" + id +
                          R"(,"name":"stored_json_)" + stamp + R"(.json","source":"manual"})");

  struct Case {
    std::string content;
    std::string read;
  };
  // The read goes through parsed values. The last of two equal names wins, and names sort by byte,
  // so "A" comes before "a". Numbers become doubles: 12345678901234567890 keeps 17 digits and ends
  // in zeros, and 1e-400 underflows to 0. A lone surrogate turns into U+FFFD, while a proper pair
  // next to it survives as one character.
  const Case cases[] = {
      {R"({"a":1,"a":2,"A":3})", R"({"A":3,"a":2})"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e300", "1e+300"},
      {"-0.0", "-0"},
      {R"(["<&>", "\u00e9", {"z":{},"y":[]}])", R"(["\u003c\u0026\u003e","é",{"y":[],"z":{}}])"},
      {R"("\u0000")", R"("\u0000")"},
      {"1e-400", "0"},
      {R"(["\ud800", "\udc00\ud83d\ude00"])", "[\"\uFFFD\",\"\uFFFD\U0001F600\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::int64_t n = SavedID(Save(R"({"name":"x","source":"s","content":)" + c.content + "}"));
    auto back = Get("/stored-json/" + std::to_string(n));
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(Parse(back.body).Find("content")->Dump(), Parse(c.read).Dump());
    EXPECT_TRUE(back.body.starts_with(R"({"content":)" + c.read + ",")) << back.body;
  }
}

// The save takes them by the grammar; the read writes every number as a
// double, which none of these fits.
TEST_P(StoredJSON, AnswersTheReadOfANumberNoDoubleHoldsAsInvalid) {
  // The largest double is about 1.8e308, so each of these overflows. The last one shows that a
  // number deep inside the document counts too.
  for (std::string_view content : {"1E400", "[1e309]", R"({"a":-1e400})", R"({"b":[1,{"a":1e99999}]})"}) {
    SCOPED_TRACE(content);
    std::int64_t id = SavedID(Save(R"({"content":)" + std::string(content) + "}"));
    EXPECT_EQ(StoredContent(id), content);
    auto got = Get("/stored-json/" + std::to_string(id));
    // The request itself is fine and the fault lies in the stored row, hence 500 and not 400.
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, R"({"error":"stored JSON document is invalid"})");
  }
}

// `levels` objects and arrays inside one another, each object with its
// members out of order and each array holding a number to rewrite, as saved
// and as read back.
struct Nested {
  std::string saved;
  std::string read;
};
Nested NestedDocument(std::size_t levels) {
  Nested n;
  std::string saved_close, read_close;
  for (std::size_t i = 0; i < levels; ++i) {
    n.saved += i % 2 == 0 ? R"({"z":1.50,"a":)" : "[";
    // The sorted form has "z" last, so it is written when the object is closed, after everything
    // nested in "a".
    n.read += i % 2 == 0 ? R"({"a":)" : "[";
  }
  n.saved += R"("<")";
  n.read += R"("\u003c")";
  // Closes from the innermost level outwards. The test comes before the decrement, so the unsigned
  // counter reaches 0 in the body without wrapping.
  for (std::size_t i = levels; i-- > 0;) {
    n.saved += i % 2 == 0 ? "}" : ",-0.0]";
    n.read += i % 2 == 0 ? R"(,"z":1.5})" : ",-0]";
  }
  return n;
}

// Each answer of a read: its status, and whether its content is the one wanted.
std::string ReadOutcome(const http::Response& got, const std::string& want) {
  // The prefix runs on into created_at, so the content must end exactly where the wanted one does.
  // The outcome is plain text, which a child process can hand back; on a mismatch it carries the
  // start of the body instead.
  const std::string prefix = R"({"content":)" + want + R"(,"created_at":")";
  return std::to_string(got.status) +
         (got.body.starts_with(prefix) ? " with the content rewritten" : " " + got.body.substr(0, 200));
}

TEST_P(StoredJSON, ReadsBackADocumentNestedAsDeepAsTheReaderTakes) {
  // The body's object is one level more than its content, so a save takes
  // a content one level less deep than the reader's cap.
  const std::size_t depths[] = {9990, json::kMaxJsonDepth - 2, json::kMaxJsonDepth - 1};
  std::vector<std::pair<std::int64_t, std::string>> saved;  // id, content as read back
  for (std::size_t depth : depths) {
    SCOPED_TRACE(depth);
    Nested doc = NestedDocument(depth);
    std::int64_t id = SavedID(Save(R"({"name":"deep","content":)" + doc.saved + "}"));
    EXPECT_EQ(StoredContent(id), doc.saved);
    EXPECT_EQ(ReadOutcome(Get("/stored-json/" + std::to_string(id)), doc.read), "200 with the content rewritten")
        << "on this thread's stack";
    // The expected text is moved into the list for the second round of reads, on the small stack.
    // Only the id and this text are needed there.
    saved.emplace_back(id, std::move(doc.read));
  }
  // With the body's own object around it, this content is one level past the cap, so the save
  // refuses it before anything is stored.
  auto past = Save(R"({"content":)" + NestedDocument(json::kMaxJsonDepth).saved + "}");
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.body, R"({"error":"invalid JSON body"})");

  // A server thread on Windows has 1 MiB of stack. The child opens the
  // database anew, so no connection of this process crosses the fork.
  router_.reset();
  // Closed after the router, which works over this connection. The database itself stays, since
  // db_ is kept.
  conn_.reset();
  const std::string name = db_->name();
  for (const auto& [id, read] : saved) {
    SCOPED_TRACE(id);
    // What the child finds comes back only as the returned text. A failed open therefore returns
    // its message, which then fails the comparison below.
    std::string got = testing::TextFromChildOnStack(testing::kWindowsThreadStack, [&] {
      auto conn = db::Open(name);
      if (!conn) return conn.error().Message();
      auto router = RouterOver(**conn, conn->get());
      return ReadOutcome(Send(*router, "GET", "/stored-json/" + std::to_string(id), ""), read);
    });
    EXPECT_EQ(got, "200 with the content rewritten") << "on a 1 MiB stack";
  }
}

// With 201 saves and a list of 200, exactly one document, "doc 0", has to drop out.
TEST_P(StoredJSON, ListsTheNewest200AndReadsTheOldest) {
  std::int64_t first = 0;
  for (int i = 0; i < 201; ++i) {
    std::int64_t id = SavedID(Save(R"({"name":"doc )" + std::to_string(i) + R"(","source":"t","content":{}})"));
    if (i == 0) first = id;
  }
  auto list = Get("/stored-json");
  ASSERT_EQ(list.status, 200);
  JsonValue items = *Parse(list.body).Find("items");
  ASSERT_EQ(items.Items().size(), 200u);
  EXPECT_EQ(items.Items().front().Find("name")->AsString(), "doc 200");
  EXPECT_EQ(items.Items().back().Find("name")->AsString(), "doc 1");
  // Ids must fall strictly from one item to the next. They are compared as numbers, since as text
  // "99" would come after "100".
  for (std::size_t i = 1; i < items.Items().size(); ++i) {
    EXPECT_GT(std::stoll(items.Items()[i - 1].Find("id")->NumberText()),
              std::stoll(items.Items()[i].Find("id")->NumberText()));
  }
  std::vector<std::string> names;
  for (const auto& [name, _] : items.Items()[0].Members()) names.push_back(name);
  // List entries describe a document without its content.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "source", "created_at"}));
  // The list's limit hides the oldest document but does not delete it: its id still reads it.
  auto oldest = Get("/stored-json/" + std::to_string(first));
  EXPECT_EQ(oldest.status, 200);
  EXPECT_NE(oldest.body.find(R"("name":"doc 0")"), std::string::npos);
}

TEST_P(StoredJSON, ListsNothingAsAnEmptyList) {
  auto list = Get("/stored-json");
  EXPECT_EQ(list.status, 200);
  // An empty table gives an empty array, not null or a missing member.
  EXPECT_EQ(list.body, R"({"items":[]})");
}

TEST_P(StoredJSON, RefusesIdsThatAreNotPositiveIntegers) {
  // The first row of a new table gets id 1, on which the two 200 cases below rely.
  SavedID(Save(R"({"content":1})"));
  // 9223372036854775807 is the largest 64-bit signed integer: a valid id that no row has, so 404.
  // One more does not fit and is a 400, like zero, a negative number or trailing text. A leading
  // plus sign is accepted.
  const std::pair<std::string_view, int> cases[] = {
      {"0", 400},  {"-3", 400},  {"x", 400},     {"9223372036854775808", 400}, {"1.0", 400},
      {"1x", 400}, {"%20", 400}, {"99999", 404}, {"9223372036854775807", 404}, {"1", 200},
      {"+1", 200},
  };
  for (const auto& [id, status] : cases) {
    SCOPED_TRACE(id);
    auto got = Get("/stored-json/" + std::string(id));
    EXPECT_EQ(got.status, status) << got.body;
    if (status == 400) {
      EXPECT_EQ(got.body, R"({"error":"invalid stored JSON id"})");
    } else if (status == 404) {
      EXPECT_EQ(got.body, R"({"error":"stored JSON document not found"})");
    }
  }
}

TEST_P(StoredJSON, AnswersAStoredRowThatDoesNotParse) {
  // The rows are inserted past the save route, which would refuse broken text. Only 1e400 could
  // also have come in through a save.
  for (std::string_view content : {"not json", "{\"a\":", "1e400", ""}) {
    SCOPED_TRACE(content);
    auto id =
        conn_->Insert("INSERT INTO stored_json_documents (name, source, content_json, created_at) VALUES (?, ?, ?, ?)",
                      "bad", "t", content, "2026-12-16T00:00:00Z");
    ASSERT_TRUE(id) << id.error().Message();
    auto got = Get("/stored-json/" + std::to_string(*id));
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, R"({"error":"stored JSON document is invalid"})");
  }
}

TEST_P(StoredJSON, AFailedInsertStoresNothing) {
  // Each engine has its own means of making an insert fail. Both refuse just the name 'refused',
  // so a save under another name can still succeed.
  if (GetParam() == Engine::SQLite) {
    ASSERT_TRUE(
        conn_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON stored_json_documents "
                    "WHEN NEW.name = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  } else {
    ASSERT_TRUE(conn_->Exec("ALTER TABLE stored_json_documents ADD CONSTRAINT refuse CHECK (name <> 'refused')"));
  }
  auto got = Save(R"({"name":"refused","content":{"a":1}})");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, R"({"error":"failed to save JSON document"})");
  EXPECT_EQ(Count(), 0);
  // The connection must stay usable after the failed insert, and the count of one shows that
  // nothing of the refused document came in later.
  EXPECT_EQ(Save(R"({"name":"taken","content":{"a":1}})").status, 200);
  EXPECT_EQ(Count(), 1);
}

TEST_P(StoredJSON, AnswersWithoutADatabase) {
  // The fixture's database is open and working; only the store pointer is null. Each route has to
  // notice that before using it, whatever the request holds.
  auto router = RouterOver(nullptr);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"POST", "/stored-json"}, {"GET", "/stored-json"}, {"GET", "/stored-json/1"}};
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(path);
    auto got = Send(std::string(method), path, R"({"content":1})", router.get());
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, R"({"error":"stored JSON database is not configured"})");
  }
}

// Both engines are always listed; one that is not available shows up as skipped through SetUp.
INSTANTIATE_TEST_SUITE_P(Engines, StoredJSON, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const ::testing::TestParamInfo<Engine>& p) {
                           // The engine's name replaces the default index in the test names, so a
                           // failure tells which engine it came from.
                           return std::string(testing::EngineName(p.param));
                         });

}  // namespace
}  // namespace vesk::app
