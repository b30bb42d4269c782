/*
 * Builds the handlers of the two Jira pages through fixedPage, which gives them the one asset set
 * from jiraPageAssets.
 */
#include "app/jira_pages.hpp"

#include <memory>

#include "app/jira_pages_internal.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

pageui::SharedAssets jiraPageAssets() {
  return {.styles = {"css/jira_pages.css"}, .scripts = {"js/page_common.js", "js/jira_common.js"}};
}

http::Handler fixedPage(std::string title, std::string name, std::string nav) {
  // Built once with the handler and shared by its copies, so a request only asks it for the page.
  auto page =
      std::make_shared<const pageui::StaticPage>(std::move(title), std::move(name), std::move(nav), jiraPageAssets());
  return [page](http::Request&) { return http::Html(200, page->Page()); };
}

http::Handler jiraJSONPage() { return fixedPage("Jira JSON Connector", "jira_json", "/jira/json"); }

http::Handler jiraReportsPage() { return fixedPage("Jira Reports", "jira_reports", "/jira/reports"); }

}  // namespace vesk::app
