// The documentation files beside the program (the change log and the
// knowledge documents), the pages that show them, the help and appearance
// pages and the API description. Private to the app module.
//
//   configureDocsDir(options.DocsDir);           // once, before serving
//   std::string path = docPath("CHANGELOG.md");  // "CHANGELOG.md" or "<dir>/CHANGELOG.md"
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "http/http.hpp"

namespace vesk::app {

// The `docs-dir` option; written by buildRouter before the server starts.
void configureDocsDir(std::string dir);
// The option when it is set, taken as given; otherwise the folder found by
// findDocsDir, looked up once per process and kept.
std::string docsDir();
// ".", then the folder of the running executable (links resolved when they can be).
std::vector<std::string> docsDirCandidates();
// The first candidate holding a CHANGELOG.md that is not a folder, else ".".
std::string findDocsDir(const std::vector<std::string>& candidates);
// `name` alone when the folder is empty or ".", else the folder and `name` joined.
std::string docPath(const std::string& name);

// GET "/changelog": the change log as text in a page, or the read error.
http::Handler changeLogPage();
// The change log page for the file at `path`: its text, or `read_error` when not empty.
std::string renderChangeLogHTML(const std::string& path, const std::string& text, const std::string& read_error);
// GET "/knowledge/:name": one documentation file, unchanged, as plain text.
http::Handler markdownKnowledgeDocPage();

// GET "/help" and GET "/appearance": fixed pages.
http::Handler helpPage();
http::Handler appearancePage();

// The API description as a nested map of texts.
struct OpenAPIValue {
  std::variant<std::string, std::map<std::string, OpenAPIValue>> value;
};
using OpenAPIObject = std::map<std::string, OpenAPIValue>;
OpenAPIObject openAPISpec();
// The description as indented JSON, or "write the API description: %w".
common::Result<std::string> openAPIText();
// GET "/docs": the description on a page without the navigation bar.
http::Handler openAPIPage();

}  // namespace vesk::app
