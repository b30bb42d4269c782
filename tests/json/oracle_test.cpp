// The reader against nlohmann's parser, the second opinion on every text of
// the edge-case table (the fuzz target compares them on every input).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "edge_cases.hpp"
#include "json/reader.hpp"
#include "support/json_oracle.hpp"

namespace vesk::json {
namespace {

// The numbers of the edge-case table that nlohmann refuses, as no double
// holds them, and that the reader takes, leaving them to a field.
bool BeyondADouble(std::string_view text) {
  return text == "1e400" || text == "-1e400" || text == std::string(400, '9');
}

// nlohmann's parser is the second opinion: every text it takes, the reader
// takes as the same value, and every text it refuses the reader refuses,
// also for a text cut inside its value, except a number beyond a double's
// range; under the stored documents' rules an escaped lone surrogate is
// taken as well.
TEST(ParseJson, AgreesWithNlohmannOnEveryText) {
  for (const std::string& text : EdgeCaseTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)));
    const auto theirs = testing::NlohmannReads(text);
    EXPECT_EQ(theirs.beyond_a_double, BeyondADouble(text));
    for (JsonRules rules : {JsonRules::Request, JsonRules::Document}) {
      auto ours = ParseJson(text, rules);
      if (theirs.taken) {
        ASSERT_TRUE(ours.ok()) << ours.error().Message();
        EXPECT_EQ(ours->Dump(), theirs.dump);
      } else if (theirs.beyond_a_double) {
        ASSERT_TRUE(ours.ok()) << ours.error().Message();
        EXPECT_EQ(ours->Dump(), text);
      } else if (theirs.lone_surrogate && rules == JsonRules::Document) {
        EXPECT_TRUE(ours.ok()) << ours.error().Message();
      } else {
        ASSERT_FALSE(ours.ok()) << ours->Dump();
        EXPECT_TRUE(ours.error().Message().starts_with("invalid JSON: ")) << ours.error().Message();
        EXPECT_EQ(ours.error().Is(ErrJsonIncomplete), theirs.incomplete) << ours.error().Message();
      }
      EXPECT_EQ(ValidateJson(text, rules).ok(), ours.ok());
    }
  }
}

// The first value is nlohmann's first value too.
TEST(ParseJsonFirstValue, AgreesWithNlohmannOnEveryText) {
  for (const std::string& text : EdgeCaseTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)));
    const auto theirs = testing::NlohmannReads(text, /*first_value_only=*/true);
    auto ours = ParseJson(text, JsonRules::Request, JsonExtent::FirstValue);
    if (theirs.taken) {
      ASSERT_TRUE(ours.ok()) << ours.error().Message();
      EXPECT_EQ(ours->Dump(), theirs.dump);
    } else if (!theirs.beyond_a_double) {
      ASSERT_FALSE(ours.ok()) << ours->Dump();
      EXPECT_EQ(ours.error().Is(ErrJsonIncomplete), theirs.incomplete) << ours.error().Message();
    }
  }
}

}  // namespace
}  // namespace vesk::json
