/*
 * Checks how requirement identifiers are rewritten, split and ordered, using tables of inputs and
 * expected results. The rewriting tests pin what happens to dots, case and outer white space. The
 * tokenizer test pins the digit and non-digit runs, and the ordering tests pin a natural order in
 * which those runs count by value. The last test checks the laws of that order over a mixed set,
 * because single pairs cannot show that it is transitive.
 */
#include "requirementid/requirementid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "requirementid/tokenize_internal.hpp"

namespace vesk::requirementid {
namespace {

struct TextCase {
  std::string_view in;
  std::string_view want;
};

// Only the first dot opens a bracket, and the closing one goes at the very end, so "AC-2.1.3"
// gives "AC-2(1.3)" with the second dot kept. Leading zeros and inner spaces stay as they are.
TEST(Normalize, WritesTheCanonicalForm) {
  const TextCase cases[] = {
      {"ac-2", "AC-2"},
      {"  ac-2.1 \t", "AC-2(1)"},
      {"AC-2.1.3", "AC-2(1.3)"},
      {"AC-2.", "AC-2()"},
      {"ac-02", "AC-02"},
      {"AC-2(1)", "AC-2(1)"},
      {"AC-2(1).a", "AC-2(1)(A)"},
      {".5", "(5)"},
      {"sc-7 (5)", "SC-7 (5)"},
      {"", ""},
      {" \t\n ", ""},
      {"\u3000ia-2.12\u00a0", "IA-2(12)"},  // Unicode white space is trimmed too
      {"straße-1", "STRAßE-1"},             // character by character: ß has no one-character capital
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Normalize(c.in), c.want);
  }
}

// Here each dot opens a bracket and the closing ones gather at the end: "x.y.z" becomes "X(Y(Z))".
// A result holds no dot, so running it again must change nothing.
TEST(Canonical, TurnsEveryDotAndIsItsOwnFixedPoint) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"ac-2.1", "AC-2(1)"}, {" AC-2 ", "AC-2"}, {"x.y.z", "X(Y(Z))"}, {"a.b.c.d", "A(B(C(D)))"}, {"X(Y.Z)", "X(Y(Z))"},
      {"..", "(())"},        {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Canonical(c.in), c.want);
    EXPECT_EQ(Canonical(Canonical(c.in)), c.want);
    // With one dot or none there is nothing left for a second pass to turn, so both functions must
    // agree. From two dots on they differ.
    if (std::count(c.in.begin(), c.in.end(), '.') <= 1) {
      EXPECT_EQ(Canonical(c.in), Normalize(c.in));
    }
  }
}

// Outer white space is trimmed but case is kept, so "ac-2" gives "ac" and not "AC". Without a
// hyphen the whole text is the family.
TEST(Family, IsTheTextBeforeTheFirstHyphen) {
  const TextCase cases[] = {
      {"AC-2", "AC"}, {" SI-4 ", "SI"}, {"AC", "AC"}, {"-2", ""},
      {"ac-2", "ac"}, {"", ""},         {"   ", ""},  {"SC-7-1", "SC"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Family(c.in), c.want);
  }
}

TEST(Tokenize, CutsAnIdentifierIntoDigitAndOtherRuns) {
  std::vector<token> tokens = tokenize("AC-2(10)");
  std::vector<std::string> values;
  std::vector<bool> numeric;
  for (const token& t : tokens) {
    values.push_back(t.value);
    numeric.push_back(t.numeric);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"AC-", "2", "(", "10", ")"}));
  EXPECT_EQ(numeric, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_TRUE(tokenize("").empty());
  // Digits of other scripts are digits too.
  ASSERT_EQ(tokenize("A\u0663\u06642").size(), 2u);
  // The two Arabic-Indic digits and the ASCII 2 after them form one run, which is why the text has
  // two tokens and not four.
  EXPECT_TRUE(tokenize("A\u0663\u06642")[1].numeric);
}

TEST(Compare, FollowsTheNaturalOrder) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"AC-2", "AC-2(1)", -1},  // fewer runs first
      {"AC-2(1)", "AC-2(10)", -1},
      {"AC-2(2)", "AC-2(10)", -1},  // digit runs by value
      {"AC-2(10)", "AC-10", -1},
      {"AC-2", "AC-02", -1},  // equal value: the shorter run first
      {"AC-02", "AC-9", -1},
      {"AC-3", "ac-3", -1},  // equal upper-cased, then byte order
      {"ac-3", "AC-10", -1},
      {"", "AC-1", -1},
      {"AC", "AC-1", -1},
      {"1", "AC-1", -1},  // a digit below a letter
      {"-1", "1", -1},    // a hyphen below a digit
      {"AC-2", "AC-2", 0},
      {"", "", 0},
      {"AC-99999999999999999998", "AC-99999999999999999999", -1},  // both past 64 bits
      {"AC-9223372036854775807", "AC-99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(Compare(c.a, c.b), c.want);
    // Swapping the arguments must give the exact negative, so the result is held to -1, 0 or 1 and
    // not just to its sign.
    EXPECT_EQ(Compare(c.b, c.a), -c.want);
    EXPECT_EQ(Less(c.a, c.b), c.want < 0);
  }
}

TEST(Sort, PutsTheCatalogInNaturalOrder) {
  const std::vector<std::string> sorted = {"AC-1",  "AC-2", "AC-2(1)", "AC-2(2)", "AC-2(10)",
                                           "AC-02", "AC-3", "ac-3",    "AC-10",   "AT-1"};
  // The input is the reversed answer rotated by three, so it starts at "AC-3" and is neither
  // sorted nor simply backwards.
  std::vector<std::string> ids(sorted.rbegin(), sorted.rend());
  std::rotate(ids.begin(), ids.begin() + 3, ids.end());
  Sort(ids);
  EXPECT_EQ(ids, sorted);
}

// A sort may misbehave when its comparison is not transitive, so the order
// is checked on every triple of a set that mixes the awkward cases.
TEST(Less, IsAStrictTotalOrderOnMixedIdentifiers) {
  // No string may appear twice, since two different entries must never tie. "AC-2(1)" and "AC-2.1"
  // share a canonical form, yet the order must still tell them apart.
  const std::vector<std::string> ids = {"",
                                        "1",
                                        "AC",
                                        "AC-1",
                                        "AC-01",
                                        "ac-1",
                                        "AC-2(1)",
                                        "AC-2.1",
                                        "AC-\u0663",
                                        "AC-5",
                                        "AC-Z",
                                        "AC-\u00e9",
                                        "AC-(",
                                        "\u0663",
                                        "5",
                                        "Z",
                                        "z",
                                        "-",
                                        "AC-2a",
                                        "AC-2(1)a",
                                        "AC-10",
                                        "AC- 2",
                                        "\u0966\u0967",
                                        "AC-2 (1)",
                                        "\xff",
                                        "AC-99999999999999999999"};
  for (const std::string& a : ids) {
    EXPECT_FALSE(Less(a, a)) << a;
    for (const std::string& b : ids) {
      if (a != b) {
        // Exactly one direction may hold: both would be a contradiction, and neither would be a
        // tie.
        EXPECT_NE(Less(a, b), Less(b, a)) << a << " / " << b;
      }
      for (const std::string& c : ids) {
        if (Less(a, b) && Less(b, c)) {
          EXPECT_TRUE(Less(a, c)) << a << " < " << b << " < " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk::requirementid
