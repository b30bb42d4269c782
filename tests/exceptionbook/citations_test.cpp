/*
 * Pins how free text citing regulations becomes an ordered list of citation records. The
 * parseReferences tests run the whole path: text is split into items, a regulation named in one
 * item carries over to later ones, and each recognised reference yields a record. The other tests
 * fix single steps: cutting a text before regulation names, normalising an RTS name, reading one
 * article, section or chapter, and valuing a Roman numeral. Most tests are tables of input and
 * expected output, so a new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exceptionbook/dora_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"

namespace vesk::exceptionbook {
namespace {

// regulation | reference | articles | title | rank | number, one text per citation.
std::vector<std::string> Written(const std::vector<doraCitation>& citations) {
  std::vector<std::string> out;
  for (const doraCitation& c : citations) {
    // Empty fields still get their separators, so a missing title or article range shows up in the
    // comparison. A plain article reads "DORA | Article 28 |  |  | 0 | 28". The expected ranks are
    // 0 for an article, 1 for a section, 2 for a chapter and 3 for a whole RTS, which has number
    // 0.
    out.push_back(c.regulation + " | " + c.reference + " | " + c.articles + " | " + c.title + " | " +
                  std::to_string(c.rank) + " | " + std::to_string(c.number));
  }
  return out;
}

TEST(ParseReferences, ReadsTheCitationsOfAReferencesText) {
  struct Case {
    std::string name;
    std::string text;
    // Expected records in order of appearance; an empty list means the text cites nothing.
    std::vector<std::string> want;
  };
  // Repeats are judged by the reference as written, not by its number: "Article 5" twice keeps the
  // first title, while "Article 05" stays as a second record although both have number 5. Numbers
  // must fit a signed 64-bit integer, so 9223372036854775807 is kept and the twenty-digit one
  // yields no record. An en dash in a chapter's range comes out as a hyphen.
  const Case cases[] = {
      {"two regulations in one item",
       "DORA Article 28, RTS on ICT risk management framework Article 5",
       {"DORA | Article 28 |  |  | 0 | 28", "RTS on ICT risk management framework | Article 5 |  |  | 0 | 5"}},
      {"the regulation carries over to the next item",
       "DORA: Article 6 ICT risk management framework; Article 7",
       {"DORA | Article 6 |  | ICT risk management framework | 0 | 6", "DORA | Article 7 |  |  | 0 | 7"}},
      {"a chapter with an en-dash range",
       "DORA Chapter II (Articles 5\u201316) ICT risk management",
       {"DORA | Chapter II | Articles 5-16 | ICT risk management | 2 | 2"}},
      {"a chapter with a hyphen range and one article",
       "DORA Chapter XL (Article 05 - 9), title.",
       {"DORA | Chapter XL | Articles 05-9 | title | 2 | 40"}},
      {"a paragraph stays in the title", "DORA Article 6(8)", {"DORA | Article 6 |  | (8) | 0 | 6"}},
      {"a section, digits as written", "DORA Section 02: Scope;", {"DORA | Section 02 |  | Scope | 1 | 2"}},
      {"a whole RTS", "RTS on incident classification", {"RTS on incident classification |  |  |  | 3 | 0"}},
      {"any risk management RTS has one name",
       "RTS on Risk Management tools, Article 3",
       {"RTS on ICT risk management framework | Article 3 |  |  | 0 | 3"}},
      {"a label clears the regulation",
       "DORA Article 1; PCI DSS: 6.4.3; Article 9",
       {"DORA | Article 1 |  |  | 0 | 1"}},
      {"no colon, no label",
       "DORA Article 1; PCI DSS 6.4.3; Article 9",
       {"DORA | Article 1 |  |  | 0 | 1", "DORA | Article 9 |  |  | 0 | 9"}},
      {"another framework's label", "DORA Article 1\nISO 27001: A.5\r\nArticle 9", {"DORA | Article 1 |  |  | 0 | 1"}},
      {"an abbreviation cites nothing but sets DORA", "DORA Art. 5; Article 6", {"DORA | Article 6 |  |  | 0 | 6"}},
      {"text before the first regulation", "Article 5; NIST AC-2", {}},
      {"the same article twice: the first wins",
       "DORA Article 5 First; Article 5 Second; Article 05",
       {"DORA | Article 5 |  | First | 0 | 5", "DORA | Article 05 |  |  | 0 | 5"}},
      {"DORA inside a longer word", "DORAS Article 3; Article 4", {"DORA | Article 4 |  |  | 0 | 4"}},
      {"an RTS cited whole twice", "RTS on X; RTS on X.", {"RTS on X |  |  |  | 3 | 0"}},
      {"an article number too large to hold",
       "DORA Article 99999999999999999999; Article 9223372036854775807",
       {"DORA | Article 9223372036854775807 |  |  | 0 | 9223372036854775807"}},
      {"empty text", "", {}},
      {"separators only", ";;\r\n;", {}},
      {"a title trimmed of punctuation",
       "DORA Article 8 :. Identification ,;",
       {"DORA | Article 8 |  | Identification | 0 | 8"}},
      {"a word after the number is no citation", "DORA Article 8x", {}},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    // Comparing whole vectors also catches extra, missing or reordered citations.
    EXPECT_EQ(Written(parseReferences(c.text)), c.want);
  }
}

// A chapter takes only a Roman numeral and an article or section only digits, so "Chapter 2" and
// "Article five" both fail. Leading blanks are not skipped, which means the caller has to trim
// first.
TEST(ParseCitation, RejectsAnythingButAnArticleSectionOrChapter) {
  const std::string rejected[] = {
      "",          "Art. 5",      "article 5", "Article",    "Article five",
      "Chapter 2", "Chapter IIa", "Annex I",   " Article 5", "Section 99999999999999999999"};
  for (const std::string& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseCitation(text).has_value());
  }
  std::optional<doraCitation> chapter = parseCitation("Chapter IV");
  // ASSERT rather than EXPECT, since it leaves the test before an empty optional is dereferenced
  // below.
  ASSERT_TRUE(chapter.has_value());
  EXPECT_EQ(chapter->reference, "Chapter IV");
  EXPECT_EQ(chapter->number, 4);
  EXPECT_EQ(chapter->articles, "");
  // A single reference doesn't know its regulation; in parseReferences results the field is filled
  // from the surrounding text.
  EXPECT_EQ(chapter->regulation, "");
}

TEST(RomanValue, SubtractsALetterBeforeALargerOne) {
  const std::pair<std::string, std::int64_t> cases[] = {{"I", 1},     {"IV", 4},   {"IX", 9},   {"XL", 40},
                                                        {"XCIX", 99}, {"CC", 200}, {"XIV", 14}, {"LXXX", 80},
                                                        {"IIII", 4},  {"", 0}};
  for (const auto& [numeral, want] : cases) {
    SCOPED_TRACE(numeral);
    EXPECT_EQ(romanValue(numeral), want);
  }
}

// Trimming works on both ends. A name that mentions risk management, in whatever letter case, is
// replaced whole, so different wordings end up under one regulation name.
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
  // Blanks around a cut are dropped but punctuation stays, hence the comma left on the first part.
  EXPECT_EQ(referenceParts("DORA Article 28, RTS on X Article 5 SWIFT 2.1"),
            (std::vector<std::string>{"DORA Article 28,", "RTS on X Article 5", "SWIFT 2.1"}));
  // Text ahead of the first name becomes a part of its own instead of being lost.
  EXPECT_EQ(referenceParts("see DORA Article 1"), (std::vector<std::string>{"see", "DORA Article 1"}));
  EXPECT_EQ(referenceParts("PCI DSS 4 DORAS 3 xRTS"), (std::vector<std::string>{"PCI DSS 4 DORAS 3 xRTS"}));
  // Blank input gives no parts at all, not one empty part.
  EXPECT_EQ(referenceParts("   "), (std::vector<std::string>{}));
}

TEST(ReferenceParts, NamesOnlyWholeWordsInCapitals) {
  // Inside longer words, in other letter cases, and at the very start and end.
  EXPECT_EQ(referenceParts("Article 5 DORAS xRTS RTSs PCI DSSx SWIFTER"),
            (std::vector<std::string>{"Article 5 DORAS xRTS RTSs PCI DSSx SWIFTER"}));
  EXPECT_EQ(referenceParts("Article 5 dora Rts pci dss Swift"),
            (std::vector<std::string>{"Article 5 dora Rts pci dss Swift"}));
  // The two words of this name must be exactly one space apart.
  EXPECT_EQ(referenceParts("Article 5 PCI  DSS"), (std::vector<std::string>{"Article 5 PCI  DSS"}));
  EXPECT_EQ(referenceParts("DORA Article 5 RTS"), (std::vector<std::string>{"DORA Article 5", "RTS"}));
  EXPECT_EQ(referenceParts("SWIFT 1 PCI DSS"), (std::vector<std::string>{"SWIFT 1", "PCI DSS"}));
  EXPECT_EQ(referenceParts("x SWIFT"), (std::vector<std::string>{"x", "SWIFT"}));
  EXPECT_EQ(referenceParts("DORA"), (std::vector<std::string>{"DORA"}));
  // A near miss must not stop the search: DORAS is passed over and the real name after it still
  // cuts.
  EXPECT_EQ(referenceParts("Article 5 DORAS then DORA 6"),
            (std::vector<std::string>{"Article 5 DORAS then", "DORA 6"}));
}

// An RTS name runs until Article, Section or Chapter stands as a whole capitalised word with its
// number. Otherwise the words stay in the name and the RTS counts as cited whole, with rank 3. In
// "RTS on testing Articles 5, Article 7" the plural is skipped and the later Article 7 ends the
// name.
TEST(ParseReferences, EndsAnRTSNameOnlyBeforeAWholeReferenceWord) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"RTS on testing Articles 5", {"RTS on testing Articles 5 |  |  |  | 3 | 0"}},
      {"RTS on testing xSection 5", {"RTS on testing xSection 5 |  |  |  | 3 | 0"}},
      {"RTS on testing article 5 chapter II SECTION 3",
       {"RTS on testing article 5 chapter II SECTION 3 |  |  |  | 3 | 0"}},
      {"RTS on testing Article", {"RTS on testing Article |  |  |  | 3 | 0"}},
      {"RTS on testing Chapter", {"RTS on testing Chapter |  |  |  | 3 | 0"}},
      {"RTS Section 2", {"RTS | Section 2 |  |  | 1 | 2"}},
      {"RTS Chapter IV", {"RTS | Chapter IV |  |  | 2 | 4"}},
      {"RTS on testing, Article 7", {"RTS on testing | Article 7 |  |  | 0 | 7"}},
      {"RTS on testing Articles 5, Article 7", {"RTS on testing Articles 5 | Article 7 |  |  | 0 | 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Written(parseReferences(c.text)), c.want);
  }
}

// Clearing matters because a following bare "Article 2" would otherwise be credited to DORA. The
// label must open its item and end in a colon, though nothing need follow it; lower case is
// accepted, but "ISO-27001:" with its hyphen doesn't count.
TEST(ParseReferences, OnlyALabelWithItsColonClearsTheRegulation) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"DORA Article 1; ISO 27001:; Article 2", {"DORA | Article 1 |  |  | 0 | 1"}},
      {"DORA Article 1; ISO 27001 A.5; Article 2",
       {"DORA | Article 1 |  |  | 0 | 1", "DORA | Article 2 |  |  | 0 | 2"}},
      {"DORA Article 1; :ISO 27001; Article 2", {"DORA | Article 1 |  |  | 0 | 1", "DORA | Article 2 |  |  | 0 | 2"}},
      {"DORA Article 1; ISO-27001: A.5; Article 2",
       {"DORA | Article 1 |  |  | 0 | 1", "DORA | Article 2 |  |  | 0 | 2"}},
      {"DORA Article 1; iso 27001 annex: A.5; Article 2", {"DORA | Article 1 |  |  | 0 | 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Written(parseReferences(c.text)), c.want);
  }
}

// The match is anchored at the start and case-sensitive, and the bare word without a number is
// refused.
TEST(ParseCitation, NeedsTheReferenceWordAtTheStartInCapitals) {
  for (const char* text :
       {"article 5", "ARTICLE 5", "section 2", "chapter II", "Articles 5", "Sections 2", "Chapters II", "xArticle 5",
        " Section 2", "See Chapter II", "5 Article", "2 Section", "Article", "Section", "Chapter"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseCitation(text).has_value());
  }
  // With two references in one text the leading one wins, and the second never becomes part of the
  // reference field.
  EXPECT_EQ(parseCitation("Article 5 Section 2")->reference, "Article 5");
  EXPECT_EQ(parseCitation("Section 2 Article 5")->reference, "Section 2");
  EXPECT_EQ(parseCitation("Chapter II Article 5")->reference, "Chapter II");
}

}  // namespace
}  // namespace vesk::exceptionbook
