#include <re2/re2.h>

#include <charconv>
#include <system_error>
#include <unordered_set>

#include "common/unicode.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"

namespace vesk::exceptionbook {

namespace {

struct Patterns {
  RE2 items{"[;\r\n]+"};
  RE2 regulationNames{R"(\b(?:DORA|RTS|PCI DSS|SWIFT)\b)"};
  RE2 labelledFramework{R"(^[A-Za-z][\w ]*:)"};
  RE2 rtsNameEnd{R"(,?\s*\b(?:Article|Chapter|Section)\s+[\dIVXLC])"};
  RE2 article{R"(^Article\s+(\d+)\b[,\s]*(.*)$)"};
  RE2 section{R"(^Section\s+(\d+)\b[,\s]*(.*)$)"};
  RE2 chapter{R"(^Chapter\s+([IVXLC]+)\b\s*(?:\(Articles?\s*(\d+)\s*[–-]\s*(\d+)\))?[,\s]*(.*)$)"};
};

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

std::string Title(std::string_view group) { return std::string(TrimBoth(group, " \t\v\f.,;:")); }

// The start and end of every match of `re` in `text`, left to right.
std::vector<std::pair<std::size_t, std::size_t>> Matches(const RE2& re, std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    auto start = static_cast<std::size_t>(match.data() - text.data());
    std::size_t end = start + match.size();
    out.emplace_back(start, end);
    pos = end > start ? end : end + 1;
  }
  return out;
}

// A citation number too large to hold is no citation.
std::optional<std::int64_t> Number(std::string_view digits) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string doraCitation::id() const { return regulation + "|" + reference; }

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
    if (first.data() != nullptr) {
      citation.articles =
          "Articles " + std::string(first.data(), first.size()) + "-" + std::string(last.data(), last.size());
    }
    citation.title = Title(std::string_view(title.data(), title.size()));
    return citation;
  }
  return std::nullopt;
}

std::vector<std::string> referenceParts(std::string_view item) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  auto cut = [&](std::size_t to) {
    std::string_view piece = common::Trim(item.substr(from, to - from));
    if (!piece.empty()) parts.emplace_back(piece);
    from = to;
  };
  for (const auto& [start, end] : Matches(Compiled().regulationNames, item)) {
    if (start > 0) cut(start);
  }
  cut(item.size());
  return parts;
}

std::vector<doraCitation> parseReferences(std::string_view text) {
  const Patterns& p = Compiled();
  std::vector<doraCitation> citations;
  std::unordered_set<std::string> ids;
  auto add = [&](doraCitation citation) {
    if (ids.insert(citation.id()).second) citations.push_back(std::move(citation));
  };

  std::vector<std::string_view> items;
  std::size_t from = 0;
  for (const auto& [start, end] : Matches(p.items, text)) {
    items.push_back(text.substr(from, start - from));
    from = end;
  }
  items.push_back(text.substr(from));

  std::string regulation;  // carries over from part to part and item to item
  for (std::string_view item : items) {
    if (item.empty()) continue;
    for (const std::string& part : referenceParts(item)) {
      std::string_view citationText;
      if (part.starts_with("DORA")) {
        regulation = "DORA";
        citationText = TrimLeft(std::string_view(part).substr(4), " \t\v\f:");
      } else if (part.starts_with("RTS")) {
        re2::StringPiece end;
        std::string_view whole(part);
        if (p.rtsNameEnd.Match(re2::StringPiece(whole.data(), whole.size()), 0, whole.size(), RE2::UNANCHORED, &end,
                               1)) {
          auto at = static_cast<std::size_t>(end.data() - whole.data());
          regulation = rtsName(whole.substr(0, at));
          citationText = TrimLeft(whole.substr(at), " \t\v\f,");
        } else {
          regulation = rtsName(whole);
        }
        if (citationText.empty()) {
          add(doraCitation{.regulation = regulation, .reference = "", .articles = "", .title = "", .rank = 3,
                           .number = 0});
          continue;
        }
      } else if (RE2::PartialMatch(re2::StringPiece(part.data(), part.size()), p.labelledFramework)) {
        regulation.clear();
        continue;
      } else {
        citationText = part;
      }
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
