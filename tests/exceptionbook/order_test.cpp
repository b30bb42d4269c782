/*
 * Checks three orderings: naturalLess over texts, nfrLess over Security NFRs and
 * internal::SortThreats over threat names. For the two comparators, a table of pairs fixes the
 * outcome of each pair in both directions, and ExpectStrictWeakOrder then tries a mixed list for
 * the consistency that std::stable_sort requires of its comparator. nfrLess and SortThreats are
 * also applied to whole lists, whose sorted result is compared with the expected sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"
#include "fixtures.hpp"

namespace vesk::exceptionbook {
namespace {

using testing_fixtures::Nfr;

// Equal means that neither value is less than the other, not that they hold the same bytes: "a007"
// and "a7" are Equal.
enum class Order { Less, Greater, Equal };

struct OrderCase {
  std::string_view a;
  std::string_view b;
  Order want;
};

TEST(NaturalLess, ComparesDigitRunsByValueAndOtherBytesAfterLowerCasing) {
  const OrderCase cases[] = {
      {"ac-2", "AC-10", Order::Less},
      {"AC-10", "ac-10a", Order::Less},
      {"x9", "x10", Order::Less},
      {"r1", "r01b", Order::Less},
      {"a007", "a7", Order::Equal},  // leading zeros dropped, then the texts go on
      {"0", "00", Order::Equal},
      {"Abc", "aBC", Order::Equal},
      {"", "a", Order::Less},
      {"", "", Order::Equal},
      {"a1b", "a1", Order::Greater},  // a text that ends first is less
      {"a-", "a1", Order::Less},      // '-' is below '1'
      {"9", "a", Order::Less},
      {"z", "\xc3\xa9", Order::Less},                 // é: bytes compare as unsigned numbers
      {"\xc3\x89", "\xc3\xa9", Order::Equal},         // É lower-cases to é
      {"12345678901234567890", "9", Order::Greater},  // beyond 64 bits, by length of the run
      {"x10y2", "x10y10", Order::Less},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    // Both directions are needed to tell the three outcomes apart: a false naturalLess(a, b) fits
    // Greater and Equal alike, and Equal needs both calls to be false.
    EXPECT_EQ(naturalLess(c.a, c.b), c.want == Order::Less);
    EXPECT_EQ(naturalLess(c.b, c.a), c.want == Order::Greater);
  }
}

// Checks the four laws of a strict weak order over every triple of `items`.
template <class T, class Less>
void ExpectStrictWeakOrder(const std::vector<T>& items, Less less) {
  // A tie must carry over: if x ties with y and y with z, then x must tie with z, or a sort could
  // not group equal items. The loops visit the cube of the list's length, so 20 texts make 8000
  // triples; keep the lists short.
  auto tied = [&](const T& x, const T& y) { return !less(x, y) && !less(y, x); };
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_FALSE(less(items[i], items[i])) << i;
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (less(items[i], items[j])) {
        EXPECT_FALSE(less(items[j], items[i])) << i << " " << j;
      }
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (less(items[i], items[j]) && less(items[j], items[k])) {
          EXPECT_TRUE(less(items[i], items[k])) << i << " " << j << " " << k;
        }
        if (tied(items[i], items[j]) && tied(items[j], items[k])) {
          EXPECT_TRUE(tied(items[i], items[k])) << i << " " << j << " " << k;
        }
      }
    }
  }
}

// Distinct texts that tie, such as "7" with "007" and "a7" with "a07" and "A7", exercise the tie
// law with more than an item against itself.
TEST(NaturalLess, IsAStrictWeakOrder) {
  const std::vector<std::string> texts = {"",    "0",   "00",  "007",  "7",   "a7",   "a07",      "a7b", "A7", "a-",
                                          "a 1", "a10", "a9z", "1.10", "1.5", "1.7x", "\xc3\xa9", "z",   "Z1", "~"};
  ExpectStrictWeakOrder(texts, [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
}

struct NfrCase {
  securitynfr::NFR a;
  securitynfr::NFR b;
  Order want;
};

// Nfr takes the key, then the ID, then the weight. The weight is 3 throughout, so only ID and key
// can decide a case. Keys compare naturally too: k10 comes after k2, where a plain byte comparison
// would put it first.
TEST(NfrLess, OrdersNumbersByValueAndOtherIdsNaturally) {
  const NfrCase cases[] = {
      {Nfr("k1", "2", 3), Nfr("k2", "10", 3), Order::Less},
      {Nfr("k1", "NFR-2", 3), Nfr("k2", "NFR-10", 3), Order::Less},
      {Nfr("k1", "10", 3), Nfr("k2", "9.5", 3), Order::Greater},
      {Nfr("k1", "1e3", 3), Nfr("k2", "999", 3), Order::Greater},  // 1e3 reads as 1000
      {Nfr("k1", "-1", 3), Nfr("k2", "+0.5", 3), Order::Less},
      {Nfr("k1", ".5", 3), Nfr("k2", "5.", 3), Order::Less},
      {Nfr("k1", "7", 3), Nfr("k2", " 7", 3), Order::Greater},  // equal values: the stored text decides
      {Nfr("k10", "5", 3), Nfr("k2", "5", 3), Order::Greater},  // the same id: the keys decide
      {Nfr("same", "5", 3), Nfr("same", "5", 3), Order::Equal},
      {Nfr("k1", "nan", 3), Nfr("k2", "5", 3), Order::Greater},   // nan is no number
      {Nfr("k1", "0x10", 3), Nfr("k2", "9", 3), Order::Greater},  // nor is hexadecimal
      {Nfr("k1", "inf", 3), Nfr("k2", "nan", 3), Order::Less},
      {Nfr("k1", "1e999", 3), Nfr("k2", "2", 3), Order::Greater},  // out of range: no number
      {Nfr("k1", "NFR-1", 3), Nfr("k2", "1000", 3), Order::Greater},
      {Nfr("k1", "", 3), Nfr("k2", "1", 3), Order::Less},
  };
  for (const NfrCase& c : cases) {
    SCOPED_TRACE(c.a.ID + "/" + c.a.Key + " vs " + c.b.ID + "/" + c.b.Key);
    EXPECT_EQ(nfrLess(c.a, c.b), c.want == Order::Less);
    EXPECT_EQ(nfrLess(c.b, c.a), c.want == Order::Greater);
  }
}

// Seven entries have the value 7, written "7", "07", " 7" and "7.0", so the later tie-breaking
// steps are tested for consistency along with the numeric one.
TEST(NfrLess, IsAStrictWeakOrderEvenWhereValueAndTextOrdersDisagree) {
  // 1.10 < 1.5 by value, 1.5 < 1.7x and 1.7x < 1.10 by text: a cycle without bands.
  const std::vector<securitynfr::NFR> nfrs = {
      Nfr("a", "1.10", 3), Nfr("b", "1.5", 3),   Nfr("c", "1.7x", 3),   Nfr("d", "nan", 3), Nfr("e", "", 3),
      Nfr("f", "-x", 3),   Nfr("g", "07", 3),    Nfr("h", "7", 3),      Nfr("i", "7", 3),   Nfr("j", " 7", 3),
      Nfr("k", "7.0", 3),  Nfr("l", "NFR-7", 3), Nfr("m", "nfr-07", 3), Nfr("a10", "7", 3), Nfr("a9", "07", 3),
  };
  ExpectStrictWeakOrder(nfrs, [](const securitynfr::NFR& a, const securitynfr::NFR& b) { return nfrLess(a, b); });
}

// "1.7x" is not a number, so it lands after "10" although its digits start lower, while "-x" goes
// first because '-' is below '0'. "1.10" precedes "1.5" by value; comparing digit runs would put 5
// before 10.
TEST(NfrLess, PutsOtherIdsBelowZeroBeforeTheNumbersAndTheRestAfter) {
  std::vector<securitynfr::NFR> nfrs = {Nfr("k1", "1.7x", 3), Nfr("k2", "10", 3),    Nfr("k3", "-x", 3),
                                        Nfr("k4", "1.5", 3),  Nfr("k5", "NFR-1", 3), Nfr("k6", "1.10", 3)};
  std::stable_sort(nfrs.begin(), nfrs.end(), nfrLess);
  std::vector<std::string> ids;
  for (const securitynfr::NFR& nfr : nfrs) ids.push_back(nfr.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"-x", "1.10", "1.5", "10", "1.7x", "NFR-1"}));
}

// Only the exact spelling counts as a STRIDE name, so "spoofing" sorts among the others, and
// Denial of Service follows Tampering by STRIDE position, not by alphabet. "Alpha" and "alpha" tie
// once lower-cased, and the exact text then puts 'A' before 'a'.
TEST(SortThreats, PutsStrideFirstThenOthersByUnicodeLowerCaseThenExactText) {
  std::vector<std::string_view> threats = {"Émeute", "Tampering", "éa",       "spoofing", "alpha",
                                           "Alpha",  "äx",        "Spoofing", "ÉA",       "Denial of Service"};
  internal::SortThreats(threats);
  EXPECT_EQ(threats, (std::vector<std::string_view>{"Spoofing", "Tampering", "Denial of Service", "Alpha", "alpha",
                                                    "spoofing", "äx", "ÉA", "éa", "Émeute"}));
  std::vector<std::string_view> none;
  internal::SortThreats(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vesk::exceptionbook
