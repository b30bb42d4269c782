// What veskapp.exe carries for Windows beside its code (the application
// manifest that makes UTF-8 the process's ANSI code page), and the files the
// program writes or removes while a scanner holds them for a moment.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/jira_json.hpp"
#include "app/utilities.hpp"
#include "platform/platform.hpp"
#include "support/held_file.hpp"
#include "support/temp_database.hpp"
#include "update/update.hpp"

namespace vesk::app {
namespace {

// The manifest is read out of the program file itself, so the check covers what was built into it
// and not a source file. VESKAPP must hold the program's path in UTF-8; without it the test fails
// at once instead of passing unseen.
TEST(Manifest, MakesUtf8TheActiveCodePageOfTheProgram) {
  const char* program = std::getenv("VESKAPP");
  ASSERT_NE(program, nullptr) << "VESKAPP names the program";
  auto path = platform::PathFromUtf8(program);
  ASSERT_TRUE(path) << path.error().Message();
  // Mapped as data, the program runs no code and resolves no imports, while the resource functions
  // below still accept the handle.
  HMODULE module = ::LoadLibraryExW(path->c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << "error " << ::GetLastError();
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // the manifest
  ASSERT_NE(found, nullptr) << "no manifest: error " << ::GetLastError();
  HGLOBAL loaded = ::LoadResource(module, found);
  ASSERT_NE(loaded, nullptr);
  // The copy must be made before the library is freed, because LockResource returns a pointer into
  // the mapped file. The length comes from SizeofResource, as resource data has no closing zero.
  const std::string manifest(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module, found));
  ::FreeLibrary(module);
  EXPECT_NE(
      manifest.find(
          R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>)"),
      std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find(R"(<application xmlns="urn:schemas-microsoft-com:asm.v3">)"), std::string::npos) << manifest;
}

// Binary mode keeps each byte as stored. A file that cannot be opened gives an empty string and no
// error, so callers compare with text that is not empty.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(HeldFiles, TheSwapPutsInPlaceADownloadAScannerHoldsForAMoment) {
  using namespace std::chrono_literals;
  testing::TempDatabase scratch(testing::Engine::SQLite);
  const std::filesystem::path dir = *platform::PathFromUtf8(scratch.dir());
  // Both streams are temporaries that close at the end of their statement, so the only handle left
  // on the download is the one the scanner opens next.
  std::ofstream(dir / "veskapp.exe", std::ios::binary) << "old";
  std::ofstream(dir / "download.exe", std::ios::binary) << "new";
  update::Staged staged{.path = platform::PathToUtf8(dir / "download.exe"),
                        .executable = platform::PathToUtf8(dir / "veskapp.exe"),
                        .version = "1.0.1"};
  {
    testing::HeldFile scanner(dir / "download.exe", 200ms);
    // Without a confirmed hold the swap could pass on a free file and prove nothing about waiting.
    ASSERT_TRUE(scanner.held());
    auto swapped = staged.Swap();
    ASSERT_TRUE(swapped) << swapped.error().Message();
  }
  EXPECT_EQ(ReadFile(dir / "veskapp.exe"), "new");
  // A swap keeps the previous program under the added ".old" and empties the staged path once the
  // download has moved.
  EXPECT_EQ(ReadFile(dir / "veskapp.exe.old"), "old");
  EXPECT_TRUE(staged.path.empty());
}

TEST(HeldFiles, AnExportReplacesAFileAScannerHoldsForAMoment) {
  using namespace std::chrono_literals;
  testing::TempDatabase scratch(testing::Engine::SQLite);
  const std::filesystem::path dir = *platform::PathFromUtf8(scratch.dir());
  // This first write puts the target in place, so the second one has to replace a held file, not
  // create a new one.
  ASSERT_TRUE(writeFileAtomically(dir, "notes.json", "earlier"));
  {
    testing::HeldFile scanner(dir / "notes.json", 200ms);
    ASSERT_TRUE(scanner.held());
    common::Status written = writeFileAtomically(dir, "notes.json", "later");
    EXPECT_TRUE(written) << written.error().Message();
  }
  EXPECT_EQ(ReadFile(dir / "notes.json"), "later");
}

TEST(HeldFiles, AStaleBackupFolderGoesThoughAScannerHoldsItsCopyForAMoment) {
  using namespace std::chrono_literals;
  testing::TempDatabase scratch(testing::Engine::SQLite);
  const std::filesystem::path dir = *platform::PathFromUtf8(scratch.dir());
  // Made by an earlier process of this one's id: stale at any start.
  const std::filesystem::path folder =
      dir / *platform::PathFromUtf8(std::string(kBackupFolderPrefix) + std::to_string(platform::CurrentProcessID()) +
                                    "-AbC123");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "backup.db", std::ios::binary) << "SQLite format 3";
  {
    testing::HeldFile scanner(folder / "backup.db", 200ms);
    ASSERT_TRUE(scanner.held());
    EXPECT_EQ(removeStaleBackupFolders(dir), std::vector<std::string>{});
  }
  // An empty list alone would not prove the removal, so the folder's absence is checked too.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace vesk::app
