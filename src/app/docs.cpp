#include <filesystem>
#include <mutex>

#include "app/docs.hpp"
#include "platform/platform.hpp"

namespace vesk::app {

namespace {

// Written once by buildRouter before the server starts, only read after.
std::string docsDirOption;

}  // namespace

void configureDocsDir(std::string dir) { docsDirOption = std::move(dir); }

std::vector<std::string> docsDirCandidates() {
  std::vector<std::string> candidates = {"."};
  if (auto exe = platform::ExecutablePath(); exe.ok()) {
    candidates.push_back(platform::PathToUtf8(exe->parent_path()));
  }
  return candidates;
}

std::string findDocsDir(const std::vector<std::string>& candidates) {
  for (const std::string& dir : candidates) {
    std::error_code ec;
    auto folder = platform::PathFromUtf8(dir);
    if (!folder) continue;
    auto status = std::filesystem::status(*folder / u8"CHANGELOG.md", ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return dir;
  }
  return ".";
}

std::string docsDir() {
  if (!docsDirOption.empty()) return docsDirOption;
  // Kept for the life of the process, even when files appear or vanish later.
  static std::once_flag once;
  static std::string found;
  std::call_once(once, [] { found = findDocsDir(docsDirCandidates()); });
  return found;
}

std::string docPath(const std::string& name) {
  std::string dir = docsDir();
  if (dir.empty() || dir == ".") return name;
  auto folder = platform::PathFromUtf8(dir);
  auto file = platform::PathFromUtf8(name);
  // A folder the options gave is checked at start; the names are ASCII.
  if (!folder || !file) return dir + "/" + name;
  return platform::PathToUtf8(*folder / *file);
}

}  // namespace vesk::app
