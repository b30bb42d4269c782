/*
 * Turns free text citing DORA and RTS provisions into a list of citations without duplicates, in
 * order of first appearance. The text is cut into items at semicolons and line breaks, each item
 * into parts at the regulation names, and a part yields at most one citation. The regulation in
 * force carries over between parts: one naming DORA or an RTS sets it, a label for another
 * framework clears it, and a bare article, section or chapter takes it. Parts are views into the
 * caller's text, so that text must outlive them.
 */
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/unicode.hpp"
#include "exceptionbook/dora_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"

namespace vesk::exceptionbook {

namespace {

struct Patterns {
  RE2 items{"[;\r\n]+"};
  RE2 regulationNames{R"(\b(?:DORA|RTS|PCI DSS|SWIFT)\b)"};
  RE2 labelledFramework{R"(^[A-Za-z][\w ]*:)"};
  // Needs a digit or a Roman numeral letter after the word, so a name that merely contains
  // "Section" is not cut there. The optional comma and blanks belong to the match and thus stay
  // out of the name.
  RE2 rtsNameEnd{R"(,?\s*\b(?:Article|Chapter|Section)\s+[\dIVXLC])"};
  // The word boundary after the digits makes "Article 5a" no match at all, rather than Article 5
  // with the title "a".
  RE2 article{R"(^Article\s+(\d+)\b[,\s]*(.*)$)"};
  RE2 section{R"(^Section\s+(\d+)\b[,\s]*(.*)$)"};
  RE2 chapter{R"(^Chapter\s+([IVXLC]+)\b\s*(?:\(Articles?\s*(\d+)\s*[–-]\s*(\d+)\))?[,\s]*(.*)$)"};
};

// Compiled once, on the first call; C++ makes that initialisation thread-safe, and matching on a
// const RE2 may run concurrently.
const Patterns& Compiled() {
  static const Patterns patterns;
  return patterns;
}

constexpr std::string_view kBlanks = " \t\v\f";

std::string_view TrimLeft(std::string_view text, std::string_view set) {
  std::size_t start = text.find_first_not_of(set);
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view TrimBoth(std::string_view text, std::string_view set) {
  text = TrimLeft(text, set);
  std::size_t end = text.find_last_not_of(set);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// The patterns skip only commas and blanks before the title, so "Article 5: Governance." captures
// ": Governance."; this leaves "Governance".
std::string Title(std::string_view group) { return std::string(TrimBoth(group, " \t\v\f.,;:")); }

// A citation number too large to hold is no citation.
std::optional<std::int64_t> Number(std::string_view digits) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow arrives as an error code, while the end check refuses digits followed by anything
  // else.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string doraCitation::id() const { return regulation + "|" + reference; }

// A digit smaller than its right neighbour is subtracted: XIV is 10 - 1 + 5 = 14. Form is not
// checked, so IIII gives 4; other characters count 0, and so does an empty numeral.
std::int64_t romanValue(std::string_view numeral) {
  auto value = [](char c) -> std::int64_t {
    switch (c) {
      case 'I': return 1;
      case 'V': return 5;
      case 'X': return 10;
      case 'L': return 50;
      case 'C': return 100;
      default: return 0;
    }
  };
  std::int64_t total = 0;
  for (std::size_t i = 0; i < numeral.size(); ++i) {
    std::int64_t v = value(numeral[i]);
    if (i + 1 < numeral.size() && v < value(numeral[i + 1])) {
      total -= v;
    } else {
      total += v;
    }
  }
  return total;
}

std::string rtsName(std::string_view name) {
  std::string trimmed(TrimBoth(name, " \t\v\f.,:"));
  // Every wording that mentions risk management, in any letter case, gets one fixed name, so that
  // differently worded citations of it compare equal in parseReferences.
  if (internal::Lower(trimmed).find("risk management") != std::string::npos) {
    return "RTS on ICT risk management framework";
  }
  return trimmed;
}

std::optional<doraCitation> parseCitation(std::string_view text) {
  const Patterns& p = Compiled();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece number, title, numeral, first, last;
  doraCitation citation;
  // Each pattern opens with its word: the cheap test spares the other two matches.
  const bool article = text.starts_with("Article");
  const bool section = !article && text.starts_with("Section");
  if ((article && RE2::FullMatch(input, p.article, &number, &title)) ||
      (section && RE2::FullMatch(input, p.section, &number, &title))) {
    std::optional<std::int64_t> value = Number(std::string_view(number.data(), number.size()));
    if (!value) return std::nullopt;
    // The reference keeps the digits as written, while the number holds their value: "Article 28,
    // Key principles" gives "Article 28", rank 0, number 28 and the title "Key principles".
    citation.reference = (article ? "Article " : "Section ") + std::string(number.data(), number.size());
    citation.rank = article ? 0 : 1;
    citation.number = *value;
    citation.title = Title(std::string_view(title.data(), title.size()));
    return citation;
  }
  if (text.starts_with("Chapter") && RE2::FullMatch(input, p.chapter, &numeral, &first, &last, &title)) {
    citation.reference = "Chapter " + std::string(numeral.data(), numeral.size());
    citation.rank = 2;
    citation.number = romanValue(std::string_view(numeral.data(), numeral.size()));
    // RE2 leaves a group that took no part in the match with null data. Both numbers sit in the
    // same optional group, so testing the first covers the last. "Chapter II (Articles 5–16)"
    // gives "Articles 5-16", with a plain hyphen whichever dash was written.
    if (first.data() != nullptr) {
      citation.articles =
          "Articles " + std::string(first.data(), first.size()) + "-" + std::string(last.data(), last.size());
    }
    citation.title = Title(std::string_view(title.data(), title.size()));
    return citation;
  }
  return std::nullopt;
}

namespace {

// The regulation-names pattern can only match where one of its four names
// is written out, so a text without any of them spares the regex scan.
bool MayNameRegulation(std::string_view text) {
  // Must list every name the pattern has: one added only there would never be found. A name inside
  // a longer word passes here and is then refused by the pattern's word boundaries.
  for (std::string_view name :
       {std::string_view("DORA"), std::string_view("RTS"), std::string_view("PCI DSS"), std::string_view("SWIFT")}) {
    if (text.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// The RTS name can only end before one of the three reference words.
bool MayEndRTSName(std::string_view text) {
  return text.find("Article") != std::string_view::npos || text.find("Chapter") != std::string_view::npos ||
         text.find("Section") != std::string_view::npos;
}

// referenceParts as views of the item.
void ReferencePartViews(std::string_view item, std::vector<std::string_view>& parts) {
  // Each name found starts a new part, and text before the first name is a part of its own:
  // "Article 4, DORA Article 5" gives "Article 4," and "DORA Article 5". Cutting at PCI DSS and
  // SWIFT too keeps their text out of the title of a preceding DORA citation.
  parts.clear();
  std::size_t from = 0;
  auto cut = [&](std::size_t to) {
    std::string_view piece = common::Trim(item.substr(from, to - from));
    if (!piece.empty()) parts.push_back(piece);
    from = to;
  };
  const RE2& names = Compiled().regulationNames;
  const re2::StringPiece input(item.data(), item.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos <= item.size() && MayNameRegulation(item.substr(std::min(pos, item.size()))) &&
         names.Match(input, pos, item.size(), RE2::UNANCHORED, &match, 1)) {
    auto start = static_cast<std::size_t>(match.data() - item.data());
    std::size_t end = start + match.size();
    // A name that opens the item has nothing before it to cut off.
    if (start > 0) cut(start);
    // Always moves forward, so the loop ends even on an empty match.
    pos = end > start ? end : end + 1;
  }
  cut(item.size());
}

bool IsItemSeparator(char c) { return c == ';' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> referenceParts(std::string_view item) {
  std::vector<std::string_view> views;
  ReferencePartViews(item, views);
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<doraCitation> parseReferences(std::string_view text) {
  const Patterns& p = Compiled();
  std::vector<doraCitation> citations;
  // A reference never holds "|", so equal ids are equal (regulation, reference) pairs.
  auto add = [&](doraCitation citation) {
    // The first occurrence wins; a later one is dropped along with its title and article range.
    for (const doraCitation& seen : citations) {
      if (seen.reference == citation.reference && seen.regulation == citation.regulation) return;
    }
    citations.push_back(std::move(citation));
  };

  std::vector<std::string_view> parts;
  std::string regulation;  // carries over from part to part and item to item
  std::size_t from = 0;
  while (from < text.size()) {
    // Items run between separators; runs of separators leave empty items, which cite nothing.
    std::size_t to = from;
    while (to < text.size() && !IsItemSeparator(text[to])) ++to;
    std::string_view item = text.substr(from, to - from);
    from = to + 1;
    if (item.empty()) continue;
    ReferencePartViews(item, parts);
    for (std::string_view part : parts) {
      std::string_view citationText;
      // DORA and RTS are tested before the label pattern, which "DORA: Article 5" would also match
      // and so clear the regulation instead of setting it.
      if (part.starts_with("DORA")) {
        regulation = "DORA";
        citationText = TrimLeft(part.substr(4), " \t\v\f:");
      } else if (part.starts_with("RTS")) {
        re2::StringPiece end;
        if (MayEndRTSName(part) &&
            p.rtsNameEnd.Match(re2::StringPiece(part.data(), part.size()), 0, part.size(), RE2::UNANCHORED, &end, 1)) {
          // The match starts at the comma, if there is one: "RTS on testing, Article 3" splits
          // into the name "RTS on testing" and the citation text "Article 3".
          auto at = static_cast<std::size_t>(end.data() - part.data());
          regulation = rtsName(part.substr(0, at));
          citationText = TrimLeft(part.substr(at), " \t\v\f,");
        } else {
          regulation = rtsName(part);
        }
        // An RTS named without a provision is recorded itself, with an empty reference and rank 3.
        // A bare "DORA" only sets the regulation for what follows.
        if (citationText.empty()) {
          add(doraCitation{
              .regulation = regulation, .reference = "", .articles = "", .title = "", .rank = 3, .number = 0});
          continue;
        }
      } else if (part.find(':') != std::string_view::npos &&  // a label ends in a colon
                 RE2::PartialMatch(re2::StringPiece(part.data(), part.size()), p.labelledFramework)) {
        // Without this, articles listed after another framework's label would be credited to the
        // regulation named before it.
        regulation.clear();
        continue;
      } else {
        citationText = part;
      }
      // A provision before any regulation is named is dropped: "Article 5; DORA Article 6; Article
      // 7" yields only articles 6 and 7, both under DORA.
      if (regulation.empty()) continue;
      std::optional<doraCitation> citation = parseCitation(citationText);
      if (!citation) continue;
      citation->regulation = regulation;
      add(std::move(*citation));
    }
  }
  return citations;
}

}  // namespace vesk::exceptionbook
