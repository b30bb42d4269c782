// The pages of the Jira connector and the JSON viewer: fixed documents whose
// data comes through their scripts (assets/pages/jira_json.*,
// jira_reports.*, json_view.*, with css/jira_pages.css, js/page_common.js
// and js/jira_common.js).
//
//   {"GET", "/jira/json", jiraJSONPage()},
#pragma once

#include "http/http.hpp"

namespace vesk::app {

// GET "/jira/json": "Jira JSON Connector · VESK".
http::Handler jiraJSONPage();
// GET "/jira/reports": "Jira Reports · VESK".
http::Handler jiraReportsPage();
// GET "/JSON_view": "JSON_view · VESK".
http::Handler jsonViewPage();

}  // namespace vesk::app
