#include <memory>

#include "app/docs.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

http::Handler appearancePage() {
  auto page = std::make_shared<const pageui::StaticPage>("Appearance", "appearance", "/appearance",
                                                         pageui::SharedAssets{.styles = {"css/shell_page.css"}});
  return [page](http::Request&) { return http::Html(200, page->Page()); };
}

}  // namespace vesk::app
