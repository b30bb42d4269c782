#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"

namespace vesk::exceptionbook {
namespace {

// regulation | reference | articles | title | rank | number, one text per citation.
std::vector<std::string> Written(const std::vector<doraCitation>& citations) {
  std::vector<std::string> out;
  for (const doraCitation& c : citations) {
    out.push_back(c.regulation + " | " + c.reference + " | " + c.articles + " | " + c.title + " | " +
                  std::to_string(c.rank) + " | " + std::to_string(c.number));
  }
  return out;
}

TEST(ParseReferences, ReadsTheCitationsOfAReferencesText) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two regulations in one item", "DORA Article 28, RTS on ICT risk management framework Article 5",
       {"DORA | Article 28 |  |  | 0 | 28", "RTS on ICT risk management framework | Article 5 |  |  | 0 | 5"}},
      {"the regulation carries over to the next item", "DORA: Article 6 ICT risk management framework; Article 7",
       {"DORA | Article 6 |  | ICT risk management framework | 0 | 6", "DORA | Article 7 |  |  | 0 | 7"}},
      {"a chapter with an en-dash range", "DORA Chapter II (Articles 5\u201316) ICT risk management",
       {"DORA | Chapter II | Articles 5-16 | ICT risk management | 2 | 2"}},
      {"a chapter with a hyphen range and one article", "DORA Chapter XL (Article 05 - 9), title.",
       {"DORA | Chapter XL | Articles 05-9 | title | 2 | 40"}},
      {"a paragraph stays in the title", "DORA Article 6(8)", {"DORA | Article 6 |  | (8) | 0 | 6"}},
      {"a section, digits as written", "DORA Section 02: Scope;", {"DORA | Section 02 |  | Scope | 1 | 2"}},
      {"a whole RTS", "RTS on incident classification", {"RTS on incident classification |  |  |  | 3 | 0"}},
      {"any risk management RTS has one name", "RTS on Risk Management tools, Article 3",
       {"RTS on ICT risk management framework | Article 3 |  |  | 0 | 3"}},
      {"a label clears the regulation", "DORA Article 1; PCI DSS: 6.4.3; Article 9",
       {"DORA | Article 1 |  |  | 0 | 1"}},
      {"no colon, no label", "DORA Article 1; PCI DSS 6.4.3; Article 9",
       {"DORA | Article 1 |  |  | 0 | 1", "DORA | Article 9 |  |  | 0 | 9"}},
      {"another framework's label", "DORA Article 1\nISO 27001: A.5\r\nArticle 9", {"DORA | Article 1 |  |  | 0 | 1"}},
      {"an abbreviation cites nothing but sets DORA", "DORA Art. 5; Article 6", {"DORA | Article 6 |  |  | 0 | 6"}},
      {"text before the first regulation", "Article 5; NIST AC-2", {}},
      {"the same article twice: the first wins", "DORA Article 5 First; Article 5 Second; Article 05",
       {"DORA | Article 5 |  | First | 0 | 5", "DORA | Article 05 |  |  | 0 | 5"}},
      {"DORA inside a longer word", "DORAS Article 3; Article 4", {"DORA | Article 4 |  |  | 0 | 4"}},
      {"an RTS cited whole twice", "RTS on X; RTS on X.", {"RTS on X |  |  |  | 3 | 0"}},
      {"an article number too large to hold", "DORA Article 99999999999999999999; Article 9223372036854775807",
       {"DORA | Article 9223372036854775807 |  |  | 0 | 9223372036854775807"}},
      {"empty text", "", {}},
      {"separators only", ";;\r\n;", {}},
      {"a title trimmed of punctuation", "DORA Article 8 :. Identification ,;", {"DORA | Article 8 |  | Identification | 0 | 8"}},
      {"a word after the number is no citation", "DORA Article 8x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(parseReferences(c.text)), c.want);
  }
}

TEST(ParseCitation, RejectsAnythingButAnArticleSectionOrChapter) {
  const std::string rejected[] = {"", "Art. 5", "article 5", "Article", "Article five", "Chapter 2", "Chapter IIa",
                                  "Annex I", " Article 5", "Section 99999999999999999999"};
  for (const std::string& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseCitation(text).has_value());
  }
  std::optional<doraCitation> chapter = parseCitation("Chapter IV");
  ASSERT_TRUE(chapter.has_value());
  EXPECT_EQ(chapter->reference, "Chapter IV");
  EXPECT_EQ(chapter->number, 4);
  EXPECT_EQ(chapter->articles, "");
  EXPECT_EQ(chapter->regulation, "");
}

TEST(RomanValue, SubtractsALetterBeforeALargerOne) {
  const std::pair<std::string, std::int64_t> cases[] = {{"I", 1},   {"IV", 4},   {"IX", 9},    {"XL", 40},
                                                        {"XCIX", 99}, {"CC", 200}, {"XIV", 14}, {"LXXX", 80},
                                                        {"IIII", 4}, {"", 0}};
  for (const auto& [numeral, want] : cases) {
    SCOPED_TRACE(numeral);
    EXPECT_EQ(romanValue(numeral), want);
  }
}

TEST(RtsName, TrimsPunctuationAndNamesTheRiskManagementFramework) {
  const std::pair<std::string, std::string> cases[] = {
      {"RTS on incident classification, ", "RTS on incident classification"},
      {" .RTS on X: ", "RTS on X"},
      {"RTS on simplified RISK MANAGEMENT", "RTS on ICT risk management framework"},
      {"RTS", "RTS"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rtsName(name), want);
  }
}

TEST(ReferenceParts, CutsBeforeEveryRegulationNameButTheFirst) {
  EXPECT_EQ(referenceParts("DORA Article 28, RTS on X Article 5 SWIFT 2.1"),
            (std::vector<std::string>{"DORA Article 28,", "RTS on X Article 5", "SWIFT 2.1"}));
  EXPECT_EQ(referenceParts("see DORA Article 1"), (std::vector<std::string>{"see", "DORA Article 1"}));
  EXPECT_EQ(referenceParts("PCI DSS 4 DORAS 3 xRTS"), (std::vector<std::string>{"PCI DSS 4 DORAS 3 xRTS"}));
  EXPECT_EQ(referenceParts("   "), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace vesk::exceptionbook
