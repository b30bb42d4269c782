// An update server on 127.0.0.1 for driving a program from outside, as
// tests/windows/handover.sh does with the Windows builds under Wine:
//   update_server FOLDER PLATFORM VERSION PROGRAM [VERSION PROGRAM...]
// makes a signing key, writes FOLDER/ca.pem (the CA of its certificate),
// serves https://127.0.0.1:PORT/latest.json (signed, naming PLATFORM's
// entry) and https://127.0.0.1:PORT/veskapp-VERSION.exe for each release,
// prints "PORT PUBLIC-KEY" on one line, and answers until its standard input
// ends. The manifest names the first release until a line "next" on the
// standard input moves it to the following one.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/https_stub.hpp"
#include "support/update_signing.hpp"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    std::cerr << "usage: update_server FOLDER PLATFORM VERSION PROGRAM [VERSION PROGRAM...]\n";
    return 2;
  }
  const std::string folder = argv[1];
  const std::string platform = argv[2];
  struct Release {
    std::string version;
    std::string program;
  };
  std::vector<Release> releases;
  for (int i = 3; i + 1 < argc; i += 2) {
    releases.push_back({argv[i], Read(argv[i + 1])});
    if (releases.back().program.empty()) {
      std::cerr << "update_server: cannot read " << argv[i + 1] << "\n";
      return 1;
    }
  }

  vesk::testing::HttpsStub stub(vesk::testing::HttpsStub::Options{.names = {"127.0.0.1"}});
  vesk::testing::SigningKey signer;
  auto publish = [&](const Release& release) {
    const std::string name = "veskapp-" + release.version + ".exe";
    const std::string manifest =
        vesk::testing::ManifestJson(release.version, vesk::testing::FileJson(name, release.program), platform);
    stub.Script("GET", "/latest.json", {{.body = vesk::testing::SignedEnvelope(signer, manifest)}});
  };
  for (const Release& release : releases) {
    stub.Script("GET", "/veskapp-" + release.version + ".exe", {{.body = release.program}});
  }
  publish(releases.front());
  std::ofstream(folder + "/ca.pem", std::ios::binary) << stub.ca_pem();

  std::cout << stub.port() << ' ' << signer.PublicBase64() << std::endl;
  std::size_t current = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "next" && current + 1 < releases.size()) publish(releases[++current]);
  }
  return 0;
}
