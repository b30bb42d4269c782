// A page answer parsed as the browser's HTML parser would, for tests that
// check what a user sees (texts, links, cells) rather than the markup's
// exact bytes. Queries are XPath 1.0; texts come back with entities decoded
// and white space runs folded to one blank, trimmed.
//
//   HtmlPage page(response.body);
//   EXPECT_EQ(page.Text("//title"), "Reports · VESK");
//   EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::testing {

class HtmlPage {
 public:
  explicit HtmlPage(std::string_view html);
  ~HtmlPage();
  HtmlPage(const HtmlPage&) = delete;
  HtmlPage& operator=(const HtmlPage&) = delete;

  // The folded text of every node `xpath` selects, in document order.
  std::vector<std::string> Texts(std::string_view xpath) const;
  // The folded text of the first node, or "<none>" when nothing matches.
  std::string Text(std::string_view xpath) const;
  // The value of `name` on every element `xpath` selects.
  std::vector<std::string> Attributes(std::string_view xpath, std::string_view name) const;
  // The value of `name` on the first element, or "<none>".
  std::string Attribute(std::string_view xpath, std::string_view name) const;
  // How many nodes `xpath` selects.
  std::size_t Count(std::string_view xpath) const;
  // The cells of each body row of the first table under `xpath`, as texts.
  std::vector<std::vector<std::string>> Rows(std::string_view xpath) const;

 private:
  struct Doc;
  std::unique_ptr<Doc> doc_;
};

}  // namespace vesk::testing
