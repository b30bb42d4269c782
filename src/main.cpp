#include "app/app.hpp"

int main(int argc, char** argv) {
  // The build's settings, given by CMake (VESK_VERSION, VESK_UPDATE_*).
  const vesk::app::BuildSettings build{
      .Version = VESK_VERSION,
      .UpdateManifestURL = VESK_UPDATE_MANIFEST_URL,
      .UpdatePublicKey = VESK_UPDATE_PUBLIC_KEY,
      .UpdateCAFile = VESK_UPDATE_CA_FILE,
  };
  return vesk::app::Main(argc, argv, build);
}
