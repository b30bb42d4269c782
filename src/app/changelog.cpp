#include <cctype>
#include <filesystem>
#include <memory>

#include "app/docs.hpp"
#include "pageui/pageui.hpp"
#include "platform/platform.hpp"

namespace vesk::app {

namespace {

// "open CHANGELOG.md: no such file or directory": the system's reason, in
// the same words on every system, begun in lower case.
std::string readErrorText(const std::string& path, std::string reason) {
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "open " + path + ": " + reason;
}

const pageui::Shell& changeLogShell() {
  static const pageui::Shell shell({.styles = {"css/shell_page.css", "pages/change_log.css"}, .nav = "/changelog"});
  return shell;
}

}  // namespace

std::string renderChangeLogHTML(const std::string& path, const std::string& text, const std::string& read_error) {
  pageui::Html body = pageui::Markup(
      "\n<h1>Change Log</h1>\n<p class=\"lede\">Use this file as a local change history when you need to review or "
      "revert recent updates.</p>\n<section class=\"card\">\n<div class=\"path\">File: ");
  body += pageui::Text(path) + pageui::Markup("</div>\n");
  if (!read_error.empty()) {
    body += pageui::Markup("<div class=\"error\">Failed to read change log: ") + pageui::Text(read_error) +
            pageui::Markup(
                "<br>Set DOCS_DIR (or -docs-dir) to the directory holding CHANGELOG.md, or put the documentation "
                "files beside veskapp.</div>\n");
  }
  body += pageui::Markup("<pre>");
  body += text.empty() ? pageui::Markup("No change log entries found.") : pageui::Text(text);
  body += pageui::Markup("</pre>\n</section>\n");
  return changeLogShell().Page("Change Log", body);
}

http::Handler changeLogPage() {
  (void)changeLogShell();  // a missing asset fails the start
  return [](http::Request&) {
    std::string path = docPath("CHANGELOG.md");
    std::string text;
    std::string error;
    std::error_code ec;
    auto file = platform::PathFromUtf8(path);
    if (!file) {
      error = readErrorText(path, file.error().Message());
    } else if (std::filesystem::is_directory(*file, ec)) {
      error = "read " + path + ": is a directory";
    } else if (auto read = platform::ReadWholeFile(*file); !read) {
      error = readErrorText(path, read.error().Message());
    } else {
      text = std::move(*read);
    }
    return http::Html(200, renderChangeLogHTML(path, text, error));
  };
}

}  // namespace vesk::app
