#include "common/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::common {
namespace {

const Error ErrMissing = Error::New("requirement not found");

Result<int> Find(bool present) {
  if (!present) return Wrap(ErrMissing, "load AC-2");
  return 7;
}

TEST(Error, WrappingKeepsTheCauseRecognisable) {
  Error outer = Wrap(Wrap(ErrMissing, "inner"), "outer");
  EXPECT_EQ(outer.Message(), "outer: inner: requirement not found");
  EXPECT_TRUE(outer.Is(ErrMissing));
  EXPECT_FALSE(Error::New("requirement not found").Is(ErrMissing)) << "identity, not text, names an error";
}

TEST(Error, ResultHoldsValueOrError) {
  auto found = Find(true);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, 7);
  auto missing = Find(false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "load AC-2: requirement not found");
  EXPECT_TRUE(missing.error().Is(ErrMissing));
}

TEST(Error, WithCausePlacesTheCauseTextFreely) {
  Error e = Error::WithCause("copy failed (" + ErrMissing.Message() + ")", ErrMissing);
  EXPECT_EQ(e.Message(), "copy failed (requirement not found)");
  EXPECT_TRUE(e.Is(ErrMissing));
  ASSERT_NE(e.Cause(), nullptr);
}

struct Answer {
  int status;
  std::string body;
};

TEST(Error, CarriesADetailThroughWrappings) {
  Error api = Error::WithDetail("status 404", Answer{404, "gone"});
  Error outer = Wrap(Wrap(api, "fetch"), "snapshot");
  EXPECT_EQ(outer.Message(), "snapshot: fetch: status 404");
  ASSERT_NE(outer.As<Answer>(), nullptr);
  EXPECT_EQ(outer.As<Answer>()->status, 404);
  EXPECT_EQ(outer.As<Answer>()->body, "gone");
  EXPECT_TRUE(outer.Is(api));
  EXPECT_EQ(outer.As<int>(), nullptr) << "a detail of another type";
  EXPECT_EQ(Wrap(ErrMissing, "x").As<Answer>(), nullptr);
}

TEST(Error, MapMessagesRemakesOnlyTheChangedTextsAndKeepsDetailAndIdentity) {
  Error api = Error::WithDetail("status 401 secret", Answer{401, "no"});
  Error named = Wrap(ErrMissing, "fetch secret");
  const auto mask = [](const std::string& text) {
    std::string out = text;
    if (auto at = out.find("secret"); at != std::string::npos) out.replace(at, 6, "xxxxx");
    return out;
  };
  struct Case {
    std::string why;
    Error error;
    std::string message;
    bool same;  // the very error comes back
  };
  const Case cases[] = {
      {"nothing to change", Wrap(ErrMissing, "load"), "load: requirement not found", true},
      {"the outer text changes", named, "fetch xxxxx: requirement not found", false},
      {"a detail in the changed error", Wrap(api, "call"), "call: status 401 xxxxx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Error mapped = c.error.MapMessages(mask);
    EXPECT_EQ(mapped.Message(), c.message);
    EXPECT_EQ(mapped.Is(c.error), c.same);
    EXPECT_EQ(mapped.Is(ErrMissing), c.error.Is(ErrMissing));
    EXPECT_EQ(mapped.As<Answer>() != nullptr, c.error.As<Answer>() != nullptr);
    for (const Error* e = &mapped; e != nullptr; e = e->Cause())
      EXPECT_EQ(e->Message().find("secret"), std::string::npos);
  }
  EXPECT_EQ(Wrap(api, "call").MapMessages(mask).As<Answer>()->status, 401);
}

}  // namespace
}  // namespace vesk::common
