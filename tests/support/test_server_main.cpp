// The server's main for test builds: the release version is fixed when the
// build is made (VESK_TEST_VERSION); the update server, its signing key and
// the certificates to trust come from the environment, so that a test can
// point two builds at an update server of its own.
#include <cstdlib>
#include <string>

#include "app/app.hpp"

namespace {
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

int main(int argc, char** argv) {
  const vesk::app::BuildSettings build{
      .Version = VESK_TEST_VERSION,
      .UpdateManifestURL = Env("VESK_TEST_UPDATE_MANIFEST_URL"),
      .UpdatePublicKey = Env("VESK_TEST_UPDATE_PUBLIC_KEY"),
      .UpdateCAFile = Env("VESK_TEST_UPDATE_CA_FILE"),
  };
  return vesk::app::Main(argc, argv, build);
}
