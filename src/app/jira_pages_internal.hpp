// What the Jira pages and the JSON viewer share inside the module.
#pragma once

#include <string>

#include "http/http.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

// The palette, the request helpers and the saved connection's code.
pageui::SharedAssets jiraPageAssets();
// A handler holding one StaticPage of assets/pages/NAME.* with those assets.
http::Handler fixedPage(std::string title, std::string name, std::string nav);

}  // namespace vesk::app
