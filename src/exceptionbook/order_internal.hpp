// Sort keys behind the orders of the evaluation. ASCII letters are lowered
// while comparing, and only texts with other characters are case-mapped
// (once, up front), so that sorting thousands of rows allocates little.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "securitynfr/securitynfr.hpp"

namespace vesk::exceptionbook::internal {

// A text ready for NaturalCompare: a view of an ASCII text, or its own
// lower-cased copy of any other. The viewed text must outlive it.
class NaturalText {
 public:
  NaturalText() = default;
  explicit NaturalText(std::string_view text);
  std::string_view view() const { return owned_ ? std::string_view(*owned_) : view_; }

 private:
  std::string_view view_;
  std::optional<std::string> owned_;
};

// -1, 0 or 1 in the natural text order of two views of NaturalTexts.
int NaturalCompare(std::string_view a, std::string_view b);

// The trimmed id as a finite double when it is written as one: optional sign,
// digits with an optional fraction (".5" and "5." too), optional exponent.
std::optional<double> IDNumber(std::string_view id);

// Everything nfrLess compares, worked out once per Security NFR; it views
// the id and key it was made of.
struct NFRSortKey {
  int band = 0;  // 0: other ids below "0", 1: numbers, 2: other ids
  double value = 0;
  std::string_view id;
  NaturalText naturalID;
  NaturalText naturalKey;
};

NFRSortKey MakeNFRSortKey(std::string_view id, std::string_view key);

// nfrLess over precomputed keys.
bool NFRKeyLess(const NFRSortKey& a, const NFRSortKey& b);

// common::Trim without the character lookups when both ends are plain ASCII.
std::string_view TrimFast(std::string_view text);

// True when the text has something besides white space.
bool NotBlank(std::string_view text);

// The text lower-cased character by character.
std::string Lower(std::string_view text);

// Sorts distinct threat texts into the threat order: the six strideThreats
// first, in their fixed order; then every other text by its Lower form byte
// by byte, two with the same Lower form by their exact text. A text that
// differs from a STRIDE name only in letter case is another text. The one
// order of the threat list, the threat columns and threatText.
void SortThreats(std::vector<std::string_view>& threats);

}  // namespace vesk::exceptionbook::internal
