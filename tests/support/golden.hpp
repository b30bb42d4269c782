// Golden files for tests: the expected bytes of an output, kept under the
// test's testdata folder. Run a test with VESK_UPDATE_GOLDEN=1 to rewrite
// the files from what the code now writes, then review the difference.
//
//   EXPECT_EQ(Marshal(file), testsupport::Golden(VESK_TESTDATA "/catalog.json", Marshal(file)));
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace vesk::testsupport {

// The whole file at `path`, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The golden bytes at `path`; with VESK_UPDATE_GOLDEN set, `actual` is
// written there first.
inline std::string Golden(const std::string& path, const std::string& actual) {
  if (const char* update = std::getenv("VESK_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    std::ofstream(path, std::ios::binary) << actual;
  }
  return ReadFile(path);
}

}  // namespace vesk::testsupport
