#include "app/self_update.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace vesk::app {

common::Result<std::unique_ptr<update::Updater>> newUpdater(const BuildSettings& build) {
  if (build.UpdateCAFile.empty()) return update::New(build.Version, build.UpdateManifestURL, build.UpdatePublicKey);
  std::ifstream in(build.UpdateCAFile, std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  if (!in || pem.str().empty()) {
    return common::Error::New(fmt::format("read the update CA file {}: no certificates", build.UpdateCAFile));
  }
  httpclient::Config config;
  config.ca_pem = pem.str();
  return update::NewWith(build.Version, build.UpdateManifestURL, build.UpdatePublicKey, std::move(config), "");
}

}  // namespace vesk::app
