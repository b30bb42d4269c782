/*
 * Makes the handlers for the backdrop scripts and the appearance page; both prepare their content
 * once, when the handler is made, and then serve it unchanged.
 */
#include <memory>
#include <string>

#include "app/app_internal.hpp"
#include "app/docs.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

http::Handler themeEffectScript(std::string_view asset) {
  // One request per engine: the code both engines share comes in front.
  auto text = std::make_shared<const std::string>(std::string(pageui::RequireAsset("theme/backdrop.js")) +
                                                  std::string(pageui::RequireAsset(asset)));
  // The handler shares ownership of the joined script, so copies of the handler use one text.
  return [text](http::Request&) { return http::Bytes(200, "text/javascript; charset=utf-8", *text); };
}

http::Handler appearancePage() {
  auto page = std::make_shared<const pageui::StaticPage>("Appearance", "appearance", "/appearance",
                                                         pageui::SharedAssets{.styles = {"css/shell_page.css"}});
  return [page](http::Request&) { return http::Html(200, page->Page()); };
}

}  // namespace vesk::app
