/*
 * Parses a page with libxml2 and answers XPath queries on it with plain strings and counts. The
 * constructor builds the document tree and an XPath context over it, which the later queries
 * share. Each query method runs its expression through Doc::Each and gathers what it needs from
 * the selected nodes; node text passes through Folded, while attribute values are returned as they
 * stand.
 */
#include "support/html_page.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <stdexcept>

namespace vesk::testing {

namespace {

// A blank is only noted when seen and written before the next visible character, so runs at either
// end vanish: " a \n b " becomes "a b". Null gives an empty string.
std::string Folded(const xmlChar* raw) {
  std::string out;
  bool blank = false;
  for (const xmlChar* p = raw; p != nullptr && *p != 0; ++p) {
    char c = static_cast<char>(*p);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string NodeText(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = Folded(content);
  xmlFree(content);
  return out;
}

}  // namespace

struct HtmlPage::Doc {
  htmlDocPtr doc = nullptr;
  xmlXPathContextPtr xpath = nullptr;

  // The context points into the document, so it is freed first.
  ~Doc() {
    if (xpath != nullptr) xmlXPathFreeContext(xpath);
    if (doc != nullptr) xmlFreeDoc(doc);
  }

  // Runs `expr` and hands each selected node to `each`.
  template <class F>
  void Each(std::string_view expr, F each) const {
    std::string query(expr);
    xmlXPathObjectPtr found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query.c_str()), xpath);
    if (found == nullptr) throw std::invalid_argument("bad XPath: " + query);
    // An expression that yields a number, such as count(//a), has no node set, and `each` is never
    // called.
    if (found->nodesetval != nullptr) {
      for (int i = 0; i < found->nodesetval->nodeNr; ++i) each(found->nodesetval->nodeTab[i]);
    }
    xmlXPathFreeObject(found);
  }
};

HtmlPage::HtmlPage(std::string_view html) : doc_(std::make_unique<Doc>()) {
  doc_->doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "utf-8",
                             HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (doc_->doc == nullptr) throw std::runtime_error("the page could not be parsed");
  doc_->xpath = xmlXPathNewContext(doc_->doc);
}

HtmlPage::~HtmlPage() = default;

std::vector<std::string> HtmlPage::Texts(std::string_view xpath) const {
  std::vector<std::string> out;
  doc_->Each(xpath, [&](xmlNodePtr node) { out.push_back(NodeText(node)); });
  return out;
}

std::string HtmlPage::Text(std::string_view xpath) const {
  auto all = Texts(xpath);
  return all.empty() ? "<none>" : all.front();
}

std::vector<std::string> HtmlPage::Attributes(std::string_view xpath, std::string_view name) const {
  std::vector<std::string> out;
  std::string attribute(name);
  doc_->Each(xpath, [&](xmlNodePtr node) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(attribute.c_str()));
    // Elements without the attribute are skipped, so positions here need not line up with those of
    // Texts.
    if (value == nullptr) return;
    out.emplace_back(reinterpret_cast<const char*>(value));
    xmlFree(value);
  });
  return out;
}

std::string HtmlPage::Attribute(std::string_view xpath, std::string_view name) const {
  auto all = Attributes(xpath, name);
  return all.empty() ? "<none>" : all.front();
}

std::size_t HtmlPage::Count(std::string_view xpath) const {
  std::size_t n = 0;
  doc_->Each(xpath, [&](xmlNodePtr) { ++n; });
  return n;
}

std::vector<std::vector<std::string>> HtmlPage::Rows(std::string_view xpath) const {
  std::vector<std::vector<std::string>> rows;
  // For "//main" this is (//main//table)[1]/tbody/tr; the parentheses make [1] pick the first
  // table of the whole result, not one per parent.
  std::string table = "(" + std::string(xpath) + "//table)[1]/tbody/tr";
  doc_->Each(table, [&](xmlNodePtr tr) {
    std::vector<std::string> cells;
    for (xmlNodePtr cell = tr->children; cell != nullptr; cell = cell->next) {
      // Skips the text nodes between cells; th and td both count.
      if (cell->type == XML_ELEMENT_NODE) cells.push_back(NodeText(cell));
    }
    rows.push_back(std::move(cells));
  });
  return rows;
}

}  // namespace vesk::testing
