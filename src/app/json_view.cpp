#include "app/jira_pages.hpp"
#include "app/jira_pages_internal.hpp"

namespace vesk::app {

// The viewer shares the Jira pages' palette and their stored-document option text.
http::Handler jsonViewPage() { return fixedPage("JSON_view", "json_view", "/JSON_view"); }

}  // namespace vesk::app
