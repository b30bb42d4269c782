// The updater made from the build's settings, filled here as a test's own
// main would fill them.
#include "app/self_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace vesk::app {
namespace {

// 32 bytes in standard base64: a well-formed key that signs nothing.
const std::string kKey = common::Base64Encode(std::string(32, '\x01'));

// Only the version is set, so the empty manifest URL is what gets reported, ahead of the equally
// empty key.
TEST(SelfUpdateSettings, ABuildWithoutUpdateServerCannotUpdateItself) {
  auto got = newUpdater(BuildSettings{.Version = "1.0.0"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "this build has no update server");
}

TEST(SelfUpdateSettings, ThisBuildsOwnSettingsSayWhyItCannotUpdate) {
  const BuildSettings build{.Version = VESK_VERSION,
                            .UpdateManifestURL = VESK_UPDATE_MANIFEST_URL,
                            .UpdatePublicKey = VESK_UPDATE_PUBLIC_KEY};
  // The refusal expected below holds only for a build without a manifest URL, so a build
  // configured with one skips the test.
  if (!build.UpdateManifestURL.empty()) GTEST_SKIP() << "this build names an update server";
  auto got = newUpdater(build);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "this build has no update server");
}

TEST(SelfUpdateSettings, AKeyOfFortyThreeCharactersIsNoKey) {
  // 32 bytes encode to 44 characters, the last being "=" padding. Cutting at 43 drops just that
  // padding, so the test shows that an unpadded key is refused even though no key bits are lost.
  ASSERT_EQ(kKey.size(), 44u);
  auto got = newUpdater(BuildSettings{.Version = "1.0.0",
                                      .UpdateManifestURL = "https://127.0.0.1:1/latest.json",
                                      .UpdatePublicKey = kKey.substr(0, 43)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "this build has no valid update signing key");
}

TEST(SelfUpdateSettings, ReadsTheCAFileOfATestBuild) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("vesk-ca-" + std::to_string(platform::CurrentProcessID()));
  std::filesystem::create_directories(folder);
  const auto ca = folder / "ca.pem";
  // The temporary stream closes at the end of the statement, so the text is on file before
  // newUpdater reads it. A lone BEGIN line is enough to be accepted at this point.
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  BuildSettings build{.Version = "1.0.0",
                      .UpdateManifestURL = "https://127.0.0.1:1/latest.json",
                      .UpdatePublicKey = kKey,
                      .UpdateCAFile = ca.string()};
  auto made = newUpdater(build);
  EXPECT_TRUE(made) << made.error().Message();

  // Only the CA path changes from the build that just succeeded, so the failure must come from it.
  // A missing file is reported as holding no certificates.
  build.UpdateCAFile = (folder / "missing.pem").string();
  auto missing = newUpdater(build);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "read the update CA file " + build.UpdateCAFile + ": no certificates");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vesk::app
