// The page layer: the document shell, the list card, links and the escaping
// of text, checked on the parsed page as a browser would read it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/assets.hpp"
#include "pageui/pageui.hpp"
#include "support/html_page.hpp"

namespace vesk::pageui {
namespace {

using testing::HtmlPage;
using Rows = std::vector<std::vector<std::string>>;

// Holds both kinds of quote, an ampersand and a complete script element. If one escape is missed,
// the parsed page has a script too many or a text cut short, which the tests below look for.
constexpr std::string_view kAwkward = "a \"b\" & 'c' <script>x</script>";

TEST(Shell, WritesOneDocumentWithTheBarFirstInMain) {
  Shell shell({.styles = {"pages/reports.css", "pages/nfr_detail.css"},
               .head_scripts = {"js/exercise.js"},
               .body_scripts = {"js/report_redirect.js"},
               .nav = "/reports/dora"});
  // The same awkward text goes through two contexts, the title's element text and an attribute of
  // main, since a quote that does no harm in the first would end the value in the second.
  std::string page = shell.Page(kAwkward, Markup("\n<h1>Heading</h1>\n"), {{"data-id", std::string(kAwkward)}});
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"));
  EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
  HtmlPage parsed(page);
  EXPECT_EQ(parsed.Text("//title"), std::string(kAwkward) + " · VESK");
  EXPECT_EQ(parsed.Attribute("//main", "data-id"), kAwkward);
  // The one script counted is js/exercise.js. The body script stands outside the head and does not
  // add to it.
  EXPECT_EQ(parsed.Count("//head/script"), 1u) << "the title's text became a script";
  EXPECT_EQ(parsed.Attribute("//main/*[1]", "class"), "tabs");
  // Padding the class list with spaces matches a whole class word: "tab active" becomes " tab
  // active ", while a class such as "inactive" would not fit.
  EXPECT_EQ(parsed.Attribute("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"), "/reports/dora");
  EXPECT_EQ(parsed.Text("//main/h1"), "Heading");
  // The style sheets in their order, the scripts in their places.
  std::string reports(*common::Asset("pages/reports.css"));
  std::string nfr(*common::Asset("pages/nfr_detail.css"));
  // Searching for both sheets as one run of text proves that they share a single style element, in
  // the order given and with nothing between them.
  EXPECT_NE(page.find("<style>\n" + reports + nfr + "</style>\n"), std::string::npos);
  EXPECT_NE(page.find("<script>\n" + std::string(*common::Asset("js/exercise.js")) + "</script>\n</head>"),
            std::string::npos);
  EXPECT_NE(page.find("</main>\n<script>\n" + std::string(*common::Asset("js/report_redirect.js")) + "</script>\n"),
            std::string::npos);
}

TEST(Shell, WritesTheQuoteAsTheDocumentSays) {
  Shell numeric({.styles = {"pages/reports.css"}, .nav = "/reports"});
  Shell named({.styles = {"pages/reports.css"}, .nav = "/reports", .quotes = common::QuoteStyle::Named});
  // Searched in the raw bytes, because a parser decodes &#34; and &quot; to the same quote and
  // would hide the difference. Numeric is what a document gets when it names no style.
  EXPECT_NE(numeric.Page("t", Html(), {{"data-x", "\"q\""}}).find("data-x=\"&#34;q&#34;\""), std::string::npos);
  EXPECT_NE(named.Page("t", Html(), {{"data-x", "\"q\""}}).find("data-x=\"&quot;q&quot;\""), std::string::npos);
  // Without head scripts the head has none.
  EXPECT_EQ(HtmlPage(numeric.Page("t", Html())).Count("//script"), 0u);
}

TEST(Shell, RefusesAnAssetTheBuildDidNotEmbed) {
  struct Case {
    std::string_view why;
    Document document;
  };
  const Case cases[] = {
      {"style", {.styles = {"pages/no-such.css"}}},
      {"head script", {.head_scripts = {"js/no-such.js"}}},
      {"body script", {.body_scripts = {"pages/no-such.js"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Written as try and catch instead of EXPECT_THROW because the message is checked too: it must
    // name the asset. The refusal comes from the constructor, before a page is asked for.
    try {
      Shell shell(c.document);
      ADD_FAILURE() << "a page without its asset was made";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find("no-such"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("is not embedded"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(StaticPage("Nothing", "no-such-page", "/help"), std::logic_error);
  EXPECT_THROW(RequireAsset(""), std::logic_error);
}

TEST(FillSlots, PutsTheServersMarkupInPlaceOfEachSlot) {
  Html filled = FillSlots("pages/nfr_editor.html", {{"weightOptions", Markup("<option value=\"9\">nine</option>")}});
  EXPECT_EQ(filled.str().find("<!--slot:"), std::string::npos);
  // The list holds "nine" alone, so the select has no options besides those put into its slot.
  EXPECT_EQ(HtmlPage(filled.str()).Texts("//select[@id='nfrWeight']/option"), (std::vector<std::string>{"nine"}));
  // A file without slots is its bytes.
  EXPECT_EQ(FillSlots("pages/nfr_list.html", {}).str(), std::string(RequireAsset("pages/nfr_list.html")));
}

TEST(FillSlots, RefusesASlotTheFileDoesNotHoldOnce) {
  struct Case {
    std::string_view why;
    std::string_view path;
    std::string slot;
  };
  const Case cases[] = {
      {"no such slot", "pages/nfr_editor.html", "noSuchSlot"},
      {"a file without slots", "pages/nfr_list.html", "weightOptions"},
      {"a file not embedded", "pages/no-such.html", "weightOptions"},
  };
  // Each row fills one slot, so the exception can come from nothing but the path or the slot name
  // in that row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(FillSlots(c.path, {{c.slot, Markup("x")}}), std::logic_error);
  }
}

TEST(ListCard, EscapesTextCellsAndKeepsMarkupCells) {
  // A cell's type decides its treatment: a std::string is escaped, Markup goes in as it is, and
  // Link escapes its own address and text. The true after "ID" marks a number column.
  ListCard card{.heading = "Heading & <more>",
                .empty = "Nothing here.",
                .columns = {{"ID", true}, {"Name"}, {"Link"}},
                .rows = {{std::string("1"), std::string(kAwkward), Link("/x?a=1&b=<2>", Text("go \"there\""), true)},
                         {std::string("<b>2</b>"), std::string(""), Markup("<em>fixed</em>")}}};
  HtmlPage page(Render(card).str());
  EXPECT_EQ(page.Text("//section[@class='card']/h2"), "Heading & <more>");
  EXPECT_EQ(page.Texts("//th"), (std::vector<std::string>{"ID", "Name", "Link"}));
  // Tags in the string cells come back as visible text, "<b>2</b>", while the Markup cell's em
  // element is parsed away and leaves "fixed".
  EXPECT_EQ(page.Rows("//section"), (Rows{{"1", std::string(kAwkward), "go \"there\""}, {"<b>2</b>", "", "fixed"}}));
  // Six cells but two entries: the ID cell of either row has the class, and cells without one are
  // not listed.
  EXPECT_EQ(page.Attributes("//td", "class"), (std::vector<std::string>{"number", "number"}));
  EXPECT_EQ(page.Count("//script"), 0u);
  EXPECT_EQ(page.Count("//td/b"), 0u);
  EXPECT_EQ(page.Count("//td/em"), 1u);
  // The ampersand and angle brackets are escaped in the attribute and decoded by the parser, so
  // the address returns exactly as it was passed in.
  EXPECT_EQ(page.Attribute("//a", "href"), "/x?a=1&b=<2>");
  EXPECT_EQ(page.Attribute("//a", "target"), "_blank");
  EXPECT_EQ(page.Attribute("//a", "rel"), "noopener noreferrer");
  EXPECT_EQ(page.Count("//p"), 0u) << "rows take the place of the empty text";
}

// A card without rows shows its empty text in place of the table. With no such text it keeps the
// table with its headings and an empty body.
TEST(ListCard, ShowsTheEmptyTextOrAnEmptyTable) {
  HtmlPage with_text(Render(ListCard{.heading = "H", .empty = "None <yet>.", .columns = {{"A"}}}).str());
  EXPECT_EQ(with_text.Text("//section/p[@class='muted']"), "None <yet>.");
  EXPECT_EQ(with_text.Count("//table"), 0u);
  HtmlPage without(Render(ListCard{.heading = "H", .columns = {{"A"}}}).str());
  EXPECT_EQ(without.Count("//table/tbody/tr"), 0u);
  EXPECT_EQ(without.Texts("//th"), (std::vector<std::string>{"A"}));
}

TEST(Link, OpensInTheSameTabUnlessAsked) {
  HtmlPage page(Link("/a b", Text("x")).str());
  EXPECT_EQ(page.Attribute("//a", "href"), "/a b");
  // The page helper's answer for an attribute that is absent, as opposed to one that is empty.
  EXPECT_EQ(page.Attribute("//a", "target"), "<none>");
}

}  // namespace
}  // namespace vesk::pageui
