// The backdrop engines' script routes, through the whole middleware chain.
#include <gtest/gtest.h>

#include <string>

#include "app/app_internal.hpp"
#include "app/page_router.hpp"
#include "common/assets.hpp"
#include "http/http.hpp"

namespace vesk::app {
namespace {

// The answer is two files joined, the shared backdrop code first and the engine after it, with
// nothing between them.
TEST(ThemeEffectScript, AnswersTheSharedBackdropCodeAndTheEngineAsTheyAreWithTheirLength) {
  // The third member is the assignment by which each engine puts itself on window, which shows
  // that the route serves the right one.
  const struct {
    std::string_view path, asset, global;
  } cases[] = {
      {"/theme/matrix-rain.js", "theme/matrix-rain.js", "window.VeskRain = "},
      {"/theme/lightcycles.js", "theme/lightcycles.js", "window.VeskCycles = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Response got = GetPage(c.path);
    auto shared = common::Asset("theme/backdrop.js");
    auto engine = common::Asset(c.asset);
    ASSERT_TRUE(shared.has_value());
    ASSERT_TRUE(engine.has_value());
    const std::string asset = std::string(*shared) + std::string(*engine);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Get("Content-Type").value_or(""), "text/javascript; charset=utf-8");
    EXPECT_EQ(got.body, asset) << "no insert of the global UI layer";
    EXPECT_EQ(got.headers.Get("Content-Length").value_or(""), std::to_string(asset.size()));
    EXPECT_NE(got.body.find(c.global), std::string::npos);
    // The inserted chrome uses ids that begin with "global-", so finding none means that nothing
    // was spliced in. It also means that the script files themselves can't contain that text.
    EXPECT_EQ(got.body.find("global-"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk::app
