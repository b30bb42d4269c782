// Every JSON reader and writer of the program at the deepest nesting the
// readers take, and one level past it: on the test's own stack and on
// threads with the 1 MiB stack a Windows thread gets and less, where a
// reader or writer that recursed on the nesting would overflow.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "dbsync/dbsync.hpp"
#include "jira/jira.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "nfrfile/nfrfile.hpp"
#include "requirementfile/requirementfile.hpp"
#include "support/small_stack.hpp"
#include "support/update_signing.hpp"
#include "update/update_internal.hpp"

namespace vesk {
namespace {

using json::JsonValue;

// `levels` arrays and objects inside one another, alternately, around a 1.
std::string Deep(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? "[" : R"({"a":)";
  }
  for (std::size_t i = levels; i-- > 0;) close += i % 2 == 0 ? "]" : "}";
  return open + "1" + close;
}

// What a reader answered: "taken", or its error.
template <class R>
std::string Outcome(const R& read) {
  return read ? "taken" : read.error().Message();
}

std::string Same(bool same) { return same ? "written whole" : "written differently"; }

struct Case {
  std::string_view name;
  std::size_t around;  // the levels of the document around the deep value
  std::function<std::string(const std::string& deep)> run;
  std::string_view within_the_cap;  // what the case gives at the cap and below
  std::string_view past_the_cap;    // and one level past it
};

constexpr std::string_view kTaken = "taken";
constexpr std::string_view kWhole = "written whole";
constexpr std::string_view kTooDeep = "invalid JSON: nested deeper than 10000 levels";
// The 10,001st level of Deep opens after 5,000 "[" and 5,000 "{"a":".
constexpr std::string_view kTooDeepAt = "invalid JSON: nested deeper than 10000 levels at byte 30001";

// The message without the byte it names: the cases whose text has a head of
// its own before the deep value are compared without it.
std::string WithoutPlace(std::string message) {
  if (std::size_t at = message.rfind(" at byte "); at != std::string::npos) message.erase(at);
  return message;
}

const Case kCases[] = {
    {"ParseJson", 0, [](const std::string& deep) { return Outcome(json::ParseJson(deep)); }, kTaken, kTooDeep},
    {"ParseFirstJson", 0,
     [](const std::string& deep) {
       return Outcome(json::ParseJson(deep + " trailing", json::JsonRules::Request, json::JsonExtent::FirstValue));
     },
     kTaken, kTooDeep},
    {"ParseJsonDocument", 0,
     [](const std::string& deep) { return Outcome(json::ParseJson(deep, json::JsonRules::Document)); }, kTaken,
     kTooDeepAt},
    {"ValidateJsonDocument", 0,
     [](const std::string& deep) { return Outcome(json::ValidateJson(deep, json::JsonRules::Document)); }, kTaken,
     kTooDeepAt},
    {"JsonValue copied, assigned, moved and freed", 0,
     [](const std::string& deep) {
       auto doc = json::ParseJson(deep);
       if (!doc) return doc.error().Message();
       JsonValue copy(*doc);
       JsonValue assigned;
       assigned = copy;
       JsonValue moved;
       moved = std::move(copy);
       *doc = JsonValue();
       return Same(assigned.Dump() == deep && moved.Dump() == deep);
     },
     kWhole, kTooDeep},
    {"JsonValue::Dump", 0,
     [](const std::string& deep) {
       auto doc = json::ParseJson(deep);
       return doc ? Same(doc->Dump() == deep) : doc.error().Message();
     },
     kWhole, kTooDeep},
    {"WriteJsonValue by name, numbers as doubles", 0,
     [](const std::string& deep) {
       auto doc = json::ParseJson(deep, json::JsonRules::Document);
       if (!doc) return doc.error().Message();
       json::JsonWriter w;
       auto written =
           json::WriteJsonValue(w, *doc, {json::JsonLayout::Members::ByName, json::JsonLayout::Numbers::AsDouble});
       return written ? Same(w.str() == deep) : written.error().Message();
     },
     kWhole, kTooDeepAt},
    // The catalog file refuses a deep appendix, after reading it whole.
    {"requirementfile::ReadBytes", 3,
     [](const std::string& deep) {
       return Outcome(
           requirementfile::ReadBytes(R"({"AC-1":{"nist":{"control_id":"AC-1"},"appendix":{"Deep":)" + deep + "}}}"));
     },
     R"(entry "AC-1": json: "appendix.Deep" is nested deeper than 64 levels)", kTooDeep},
    // An appendix read back from storage is written as the catalog reads it.
    {"requirementfile::WriteAppendixValue", 0,
     [](const std::string& deep) {
       auto doc = json::ParseJson(deep);
       if (!doc) return doc.error().Message();
       json::JsonWriter w;
       requirementfile::WriteAppendixValue(w, *doc);
       return Same(w.str() == deep);
     },
     kWhole, kTooDeep},
    {"nfrfile::ReadBytes, IDToString and Marshal", 2,
     [](const std::string& deep) {
       auto file = nfrfile::ReadBytes(R"({"1":{"ID":)" + deep + "}}");
       if (!file) return file.error().Message();
       auto marshalled = nfrfile::Marshal(*file);
       if (!marshalled) return marshalled.error().Message();
       return Same(nfrfile::IDToString(file->at("1").ID) == deep && marshalled->find(deep) != std::string::npos);
     },
     kWhole, kTooDeep},
    {"dbsync::ReadSnapshot", 4,
     [](const std::string& deep) {
       return Outcome(dbsync::ReadSnapshot(R"({"version":1,"tables":{"security_nfrs":[{"summary":)" + deep + "}]}}"));
     },
     kTaken, kTooDeep},
    {"the update manifest", 1,
     [](const std::string& deep) {
       testing::SigningKey key;
       auto raw = update::decodeBase64(key.PublicBase64());
       std::array<std::uint8_t, 32> public_key{};
       if (!raw || raw->size() != public_key.size()) return std::string("no key");
       std::memcpy(public_key.data(), raw->data(), public_key.size());
       auto read =
           update::verify(testing::SignedEnvelope(key, R"({"version":"1.0.0","notes":)" + deep + "}"), public_key);
       return Outcome(read);
     },
     kTaken, "the signed manifest is not valid JSON: invalid JSON: nested deeper than 10000 levels"},
    {"Jira records read, written, copied and freed", 2,
     [](const std::string& deep) {
       auto doc = json::ParseJson(R"({"key":"SEC-1","fields":{"description":)" + deep + "}}");
       if (!doc) return doc.error().Message();
       jira::Issue issue;
       if (auto read = jira::Read(*doc, issue); !read) return read.error().Message();
       jira::Issue copy = issue;
       issue = jira::Issue();
       return Same(jira::ToJson(copy).find(R"("fields":{"description":)" + deep + ",") != std::string::npos);
     },
     kWhole, kTooDeep},
};

constexpr std::size_t kDepths[] = {json::kMaxJsonDepth - 1, json::kMaxJsonDepth, json::kMaxJsonDepth + 1};

TEST(JsonDepth, EveryReaderAndWriterTakesTheDeepestDocumentOnASmallThreadStack) {
  for (const Case& c : kCases) {
    for (std::size_t depth : kDepths) {
      SCOPED_TRACE(fmt::format("{} at depth {}", c.name, depth));
      const std::string deep = Deep(depth - c.around);
      const std::string want(depth > json::kMaxJsonDepth ? c.past_the_cap : c.within_the_cap);
      const bool placed = want.find(" at byte ") != std::string::npos;
      auto got = [&](std::string message) { return placed ? message : WithoutPlace(std::move(message)); };
      EXPECT_EQ(got(c.run(deep)), want) << "on this thread's stack";
      // Also on a quarter of it: this compiler's frames are small enough that
      // some recursions on the nesting would still pass at 1 MiB.
      for (std::size_t stack : {testing::kWindowsThreadStack, testing::kWindowsThreadStack / 4}) {
        EXPECT_EQ(got(testing::TextFromChildOnStack(stack, [&] { return c.run(deep); })), want)
            << "on a stack of " << stack / 1024 << " KiB";
      }
    }
  }
}

}  // namespace
}  // namespace vesk
