/*
 * Checks how shared head and body markup gets into HTML answers, working from plain strings out to
 * a whole middleware chain. The first tests give spliceGlobalUI and the case-folding finders short
 * inputs and compare exact results and byte offsets. The next runs injectGlobalUI on a small page,
 * then reads the result both as parsed elements and as raw text, holding it against the embedded
 * assets. The last ones put themeMiddleware around a handler, directly through RunLayer or in a
 * router behind Recovery, and look at body, headers and status. The tests share no state, so they
 * can run in any order.
 */
#include "app/theme_middleware.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/assets.hpp"
#include "support/html_page.hpp"

namespace vesk::app {
namespace {

// The rule in short: the head text goes before the first </head>, the body text before the last
// </body>, and a text whose tag is missing is dropped. The last body tag is the one taken because
// a script may hold "</body>" in a string, and text put there would end up inside the script.
TEST(SpliceGlobalUI, PlacesTheInsertsByTheTagRules) {
  struct Case {
    std::string_view why, body, want;
  };
  // The non-ASCII literals are split in two because a hex escape takes all hex digits after it:
  // written in one piece, \xa9 would swallow the "ad" that follows.
  const Case cases[] = {
      {"both tags", "<html><head></head><body></body></html>", "<html><head>H</head><body>T</body></html>"},
      {"tags in capitals", "<HEAD></HEAD><BODY></Body>", "<HEAD>H</HEAD><BODY>T</Body>"},
      {"a space after the slash is no tag", "<head></ head><body></ body>", "<head></ head><body></ body>"},
      {"two closing body tags: before the last", "<head></head><script>'</body>'</script></body>",
       "<head>H</head><script>'</body>'</script>T</body>"},
      {"two closing head tags: before the first", "</head></head></body>", "H</head></head>T</body>"},
      {"body tag only", "<p>x</p></body>", "<p>x</p>T</body>"},
      {"head tag only", "<title>t</title></head>", "<title>t</title>H</head>"},
      {"no tags", "{\"a\":\"</bod>\"}", "{\"a\":\"</bod>\"}"},
      {"last body tag before the first head tag", "</body><x></head>", "</body><x>H</head>"},
      {"empty body", "", ""},
      {"non-ASCII bytes must be equal",
       "</h\xc3\xa9"
       "ad></head>",
       "</h\xc3\xa9"
       "ad>H</head>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string got = spliceGlobalUI(c.body, "H", "T");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), c.want.size());
  }
}

// An empty body text still lets the head text in. In the second call there is no </head>, so the
// head text has no place to go and the body comes back unchanged.
TEST(SpliceGlobalUI, LeavesTheBodyUnsearchedWhenTheBodyTextIsEmpty) {
  EXPECT_EQ(spliceGlobalUI("<head></head></body>", "HEAD-INSERT", ""), "<head>HEAD-INSERT</head></body>");
  EXPECT_EQ(spliceGlobalUI("</body>", "HEAD-INSERT", ""), "</body>");
}

// The body is 25 + 5000 + 14 = 5039 bytes, so the result must be 5039 + 1000 + 333 = 6372. A lost
// or doubled piece would show here even with inserts much longer than the one-letter ones above.
TEST(SpliceGlobalUI, BuildsExactlyTheFinalLength) {
  std::string head(1000, 'h'), tail(333, 't');
  std::string body = "<html><head></head><body>" + std::string(5000, 'x') + "</body></html>";
  std::string got = spliceGlobalUI(body, head, tail);
  EXPECT_EQ(got.size(), body.size() + head.size() + tail.size());
}

// Offsets count bytes, not characters. In the first case "a" is byte 0, </BODY> starts at 1 and
// fills seven bytes, "b" is byte 8 and </body> starts at 9.
TEST(FoldFinders, FindTagsWithoutRegardToAsciiCase) {
  struct Case {
    std::string_view body, tag;
    // Signed, because -1 stands for "not found".
    std::ptrdiff_t first, last;
  };
  // An empty tag counts as not found, unlike std::string_view::find, which would answer 0. The
  // last row guards the folding itself: the second bytes, 0x89 and 0xA9, differ just in the bit
  // that separates ASCII capitals from small letters, so folding without first checking for A to Z
  // would call them equal.
  const Case cases[] = {
      {"a</BODY>b</body>c", "</body>", 1, 9},
      {"</Body>", "</body>", 0, 0},
      {"</body", "</body>", -1, -1},
      {"", "</body>", -1, -1},
      {"</body>", "", -1, -1},
      {"\xc3\x89</body>", "</body>", 2, 2},
      {"\xc3\x89", "\xc3\xa9", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(indexFoldASCII(c.body, c.tag), c.first);
    EXPECT_EQ(lastIndexFoldASCII(c.body, c.tag), c.last);
  }
  // The tag starts at byte 1, so offset 1 matches and offset 2 is one too far. Offset 5 lies past
  // the end of a one-byte body and has to give false rather than read beyond it.
  EXPECT_TRUE(matchFoldASCII("x</HEAD>", 1, "</head>"));
  EXPECT_FALSE(matchFoldASCII("x</HEAD>", 2, "</head>"));
  EXPECT_FALSE(matchFoldASCII("x", 5, "x"));
}

// The chrome's pieces, each an embedded file standing whole inside its element.
TEST(InjectGlobalUI, SplicesThePiecesOfBothInsertsInTheirOrder) {
  // The page brings a title and a main of its own, so that the checks below can tell on which side
  // of the existing content the inserts land.
  std::string got = injectGlobalUI("<html><head><title>t</title></head><body><main></main></body></html>");
  testing::HtmlPage page(got);

  // An empty id means that the element must have no id attribute; an empty asset means that it has
  // no embedded file to compare.
  struct Element {
    std::string_view tag, id, asset;
  };
  const Element head[] = {
      {"style", "global-theme-style", "chrome/theme.css"},
      {"script", "global-theme-init", "chrome/theme_init.js"},
      {"script", "global-text-lift-init", "chrome/text_lift_init.js"},
      {"style", "global-layout-style", "chrome/layout.css"},
  };
  // Six children: the page's title, the four pieces in the table and the link that closes the
  // insert.
  EXPECT_EQ(page.Count("//head/*"), 2u + std::size(head));
  EXPECT_EQ(page.Count("//head/*[1][self::title]"), 1u) << "the insert goes before </head>, after the page's own head";
  for (std::size_t i = 0; i < std::size(head); ++i) {
    SCOPED_TRACE(head[i].id);
    // XPath counts from 1 and the title is child 1, so table row 0 is child 2.
    std::string at = fmt::format("//head/*[{}]", i + 2);
    EXPECT_EQ(page.Count(at + "[self::" + std::string(head[i].tag) + "]"), 1u);
    EXPECT_EQ(page.Attribute(at, "id"), head[i].id);
    auto asset = common::Asset(head[i].asset);
    ASSERT_TRUE(asset && !asset->empty());
    // The parsed page can't show whether the file's bytes were altered, so this looks at the raw
    // text: an opening tag with nothing but the id, a line break, then the asset byte for byte.
    EXPECT_NE(got.find(fmt::format("<{} id=\"{}\">\n{}", head[i].tag, head[i].id, *asset)), std::string::npos);
  }
  // Last, the hold on the first frame until the side navigation has run.
  const std::string gate = fmt::format("//head/*[{}][self::link]", std::size(head) + 2);
  // Child 4 + 2 = 6, after all the table's pieces. A link with rel "expect" and blocking "render"
  // holds back painting until the element named by its href has been parsed. It names the palette,
  // which the body table below places right after the side navigation's script, so that id and
  // this href must change together.
  EXPECT_EQ(page.Attribute(gate, "rel"), "expect");
  EXPECT_EQ(page.Attribute(gate, "href"), "#global-command-palette");
  EXPECT_EQ(page.Attribute(gate, "blocking"), "render");

  // The page's main first; then the chrome, in the order its scripts need:
  // the side navigation before the palette it opens, the palette's markup
  // before its script, the button before its script.
  const Element body[] = {
      {"style", "global-side-nav-style", "chrome/side_nav.css"},
      {"script", "", "chrome/side_nav.js"},
      {"div", "global-command-palette", "chrome/palette.html"},
      {"style", "global-command-palette-style", "chrome/palette.css"},
      {"script", "", "chrome/palette.js"},
      {"button", "global-text-lift", ""},
      {"style", "global-text-lift-style", "chrome/text_lift.css"},
      {"script", "", "chrome/text_lift.js"},
      {"canvas", "matrix-rain", ""},
      {"canvas", "light-cycles", ""},
      {"script", "", "chrome/theme_switcher.js"},
  };
  // Twelve children: the page's main and the eleven rows above.
  EXPECT_EQ(page.Count("//body/*"), 1u + std::size(body));
  EXPECT_EQ(page.Count("//body/*[1][self::main]"), 1u);
  // The search starts after the page's own content and moves past each file as it is found. That
  // way the files must stand in table order without overlapping, and a text that also occurs
  // earlier can't be taken for a later piece.
  std::size_t from = got.find("</main>");
  for (std::size_t i = 0; i < std::size(body); ++i) {
    SCOPED_TRACE(body[i].tag);
    std::string at = fmt::format("//body/*[{}]", i + 2);
    EXPECT_EQ(page.Count(at + "[self::" + std::string(body[i].tag) + "]"), 1u);
    EXPECT_EQ(page.Attribute(at, "id"), body[i].id.empty() ? "<none>" : body[i].id);
    if (body[i].asset.empty()) continue;
    auto asset = common::Asset(body[i].asset);
    ASSERT_TRUE(asset && !asset->empty());
    std::size_t found = got.find(*asset, from);
    // Has to stop the test: adding the asset's size to npos would wrap round to a small offset,
    // and the following searches would start in the wrong place.
    ASSERT_NE(found, std::string::npos);
    from = found + asset->size();
  }
  // Nothing but a line break may stand between the last script and the page's own closing tags.
  // The asset can be dereferenced here because the loop above has already asserted that this same
  // file exists.
  EXPECT_TRUE(got.ends_with(std::string(*common::Asset("chrome/theme_switcher.js")) + "</script>\n</body></html>"));

  // The backdrops: behind the page, kept from assistive technology, hidden
  // until an engine shows one.
  for (std::string_view id : {"matrix-rain", "light-cycles"}) {
    SCOPED_TRACE(id);
    const std::string canvas = fmt::format("//body/canvas[@id='{}']", id);
    EXPECT_EQ(page.Attribute(canvas, "class"), "theme-backdrop");
    EXPECT_EQ(page.Attribute(canvas, "aria-hidden"), "true");
    // A boolean attribute counts by being there, whatever its value, so this tests for presence
    // instead of comparing text.
    EXPECT_EQ(page.Count(canvas + "[@hidden]"), 1u);
    // node() also matches text and comments, so even white space inside the canvas would fail.
    EXPECT_EQ(page.Count(canvas + "/node()"), 0u);
  }

  const std::string button = "//body/button[@id='global-text-lift']";
  EXPECT_EQ(page.Text(button), "Aa");
  EXPECT_EQ(page.Attribute(button, "type"), "button");
  EXPECT_EQ(page.Attribute(button, "title"), "Text contrast");
  EXPECT_EQ(page.Attribute(button, "aria-label"), "Text contrast");

  const std::string palette = "//body/div[@id='global-command-palette']";
  EXPECT_EQ(page.Attribute(palette, "role"), "dialog");
  EXPECT_EQ(page.Attribute(palette, "aria-modal"), "true");
  EXPECT_EQ(page.Attribute(palette, "aria-label"), "Search pages");
  EXPECT_EQ(page.Count(palette + "[@hidden]"), 1u);
  EXPECT_EQ(page.Count(palette + "/div[@id='global-command-palette-backdrop']"), 1u);
  // Single slashes ask for direct children: the input must stand right inside the box, and the box
  // right inside the palette.
  const std::string input =
      palette + "/div[@id='global-command-palette-box']/input[@id='global-command-palette-input']";
  EXPECT_EQ(page.Attribute(input, "type"), "text");
  // One ellipsis character, not three dots.
  EXPECT_EQ(page.Attribute(input, "placeholder"), "Search pages\u2026");
  EXPECT_EQ(page.Attribute(input, "autocomplete"), "off");
  EXPECT_EQ(page.Attribute(input, "aria-label"), "Search pages");
  EXPECT_EQ(page.Count(palette + "/div[@id='global-command-palette-box']/ul[@id='global-command-palette-results']"),
            1u);
}

// Calls the layer with a handler that gives back a fixed answer. With no router and no other
// middleware around it, any difference between the answer passed in and the one returned is this
// layer's doing.
http::Response RunLayer(http::Response answer) {
  http::Request request = http::MakeRequest("GET", "/page");
  return themeMiddleware()(request, [&](http::Request&) { return answer; });
}

TEST(ThemeMiddleware, SplicesOnlyHtmlAndSetsContentLengthOnEveryAnswer) {
  struct Case {
    std::string_view content_type;
    bool spliced;
  };
  // The media type decides, whatever its case. XHTML is left as it is, although it is markup too.
  const Case cases[] = {
      {"text/html; charset=utf-8", true},
      {"TEXT/HTML; CHARSET=UTF-8", true},
      {"application/xhtml+xml", false},
      {"application/json; charset=utf-8", false},
      {"text/plain; charset=utf-8", false},
      {"text/javascript; charset=utf-8", false},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false},
  };
  const std::string page = "<html><head></head><body><main></main></body></html>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    http::Response answer = http::Bytes(200, c.content_type, page);
    // Wrong on purpose, so that a layer that kept the handler's length would be caught. Rows that
    // aren't spliced must be corrected as well: there the length has to become 52, the size of the
    // page itself.
    answer.headers.Set("Content-Length", "3");
    http::Response got = RunLayer(answer);
    EXPECT_EQ(got.body, c.spliced ? injectGlobalUI(page) : page);
    EXPECT_EQ(got.headers.Value("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.headers.Value("Content-Type"), c.content_type);
    EXPECT_EQ(got.status, 200);
  }
}

TEST(ThemeMiddleware, SendsEmptyAndRedirectAnswersWithTheirOwnLength) {
  http::Response not_found = RunLayer(http::Empty(404));
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.body, "");
  EXPECT_EQ(not_found.headers.Value("Content-Length"), "0");

  // The redirect's short body has neither closing tag, so by the splice rules it stays as it is
  // and the length is that of the link text alone.
  http::Response redirect = RunLayer(http::Redirect("GET", 302, "/exceptions"));
  EXPECT_EQ(redirect.body, "<a href=\"/exceptions\">Found</a>.\n\n");
  EXPECT_EQ(redirect.headers.Value("Content-Length"), std::to_string(redirect.body.size()));

  // "# Changes" and its line break are 10 bytes, so a length that was right already comes out the
  // same.
  http::Response file = http::Bytes(200, "text/markdown; charset=utf-8", "# Changes\n");
  file.headers.Set("Content-Length", "10");
  EXPECT_EQ(RunLayer(file).headers.Value("Content-Length"), "10");
}

TEST(ThemeMiddleware, DropsWhatACrashingHandlerWroteSoRecoveryAnswersEmpty) {
  http::Router router;
  // Recovery is registered before the theme layer so that an exception leaving the handler passes
  // through that layer and is turned into a 500 here. The empty body shows that neither the
  // exception's text nor any inserted markup gets out.
  router.Use(http::Recovery());
  router.Use(themeMiddleware());
  router.Get("/page", [](http::Request&) -> http::Response { throw std::runtime_error("half a page"); });
  http::Request request = http::MakeRequest("GET", "/page");
  http::Response got = router.Serve(request);
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "");
}

}  // namespace
}  // namespace vesk::app
