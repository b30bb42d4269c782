#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "app/docs.hpp"
#include "platform/platform.hpp"

namespace vesk::app {

namespace {

struct KnowledgeDoc {
  std::string_view name;
  std::string_view file;
};

constexpr KnowledgeDoc kKnowledgeDocs[] = {
    {"changelog", "CHANGELOG.md"},
    {"runtime", "RUNTIME_ARGS.md"},
    {"faq", "FAQ.md"},
    {"jira", "JIRA_CONNECTOR.md"},
};

}  // namespace

http::Handler markdownKnowledgeDocPage() {
  return [](http::Request& request) {
    std::string_view name = request.Param("name");
    const KnowledgeDoc* doc = nullptr;
    for (const KnowledgeDoc& d : kKnowledgeDocs) {
      if (d.name == name) doc = &d;
    }
    if (doc == nullptr) return http::Text(404, "knowledge file not found");
    std::string path = docPath(std::string(doc->file));
    // A folder at the document's path counts as missing: the file answer
    // would otherwise have to serve a folder.
    std::error_code ec;
    auto named = platform::PathFromUtf8(path);
    const std::filesystem::path file = named ? *named : std::filesystem::path();
    bool readable = named && std::filesystem::is_regular_file(file, ec) && std::ifstream(file, std::ios::binary).good();
    if (!readable) {
      return http::Text(404, fmt::format("knowledge file {} not found at {}; set DOCS_DIR (or -docs-dir) to the "
                                         "directory holding the documentation",
                                         doc->file, path));
    }
    http::Response response = http::File(request, file);
    // A document is only ever text: never HTML, never spliced by the page layer.
    if (response.status == 200 || response.status == 206) response.headers.Set("Content-Type", http::kTextType);
    return response;
  };
}

}  // namespace vesk::app
