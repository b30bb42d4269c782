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

}  // namespace
}  // namespace vesk::common
