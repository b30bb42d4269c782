#include <charconv>
#include <cmath>
#include <system_error>

#include "common/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "securitynfr/record_internal.hpp"
#include "securitynfr/securitynfr.hpp"

namespace vesk::securitynfr {

namespace {

std::string Trimmed(std::string_view text) { return std::string(common::Trim(text)); }

// The text form of a number as ECMAScript's Number-to-String gives it, which
// the export's JSON numbers follow: the shortest digits that read back as the
// number, and "0" for both zeros.
std::string NumberText(double number) { return number == 0 ? "0" : json::FormatJsonNumber(number); }

}  // namespace

nfrfile::IDValue parseID(std::string_view id) {
  std::string_view text = common::Trim(id);
  if (text.empty()) return std::monostate();
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Writing "007" or "1e3" as a number would change the id on the way back
  // in, and infinities and NaN have no JSON number at all: those stay text.
  // So does an id that is not the number's own text form: "-0" is the number
  // 0 to every reader of JSON, and 1000000000000000000000 is written 1e+21.
  if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(number) && NumberText(number) == text &&
      nfrfile::IDToString(number) == text) {
    return number;
  }
  return std::string(text);
}

common::Status checkUpdateTexts(const NFR& nfr) {
  for (auto [name, member] : kTextMembers) {
    if (auto s = json::CheckNoNUL(nfr.*member, name); !s) return s;
  }
  return {};
}

nfrfile::Entry FileEntry(const NFR& nfr) {
  return nfrfile::Entry{
      .Summary = nfr.Summary,
      .ID = parseID(nfr.ID),
      .IssueType = nfr.IssueType,
      .Description = nfr.Description,
      .NISTMapping = nfr.NISTMapping,
      .AdditionalDetails = nfr.AdditionalDetails,
      .Implementation = nfr.Implementation,
      .Domain = nfr.Domain,
      .Weight = nfr.Weight,
  };
}

NFR nfrFromEntry(std::string_view key, const nfrfile::Entry& entry, std::int64_t stored_weight) {
  std::int64_t weight = entry.Weight;
  if (weight == 0) weight = ValidWeight(stored_weight) ? stored_weight : kDefaultWeight;
  return NFR{
      .Key = Trimmed(key),
      .ID = Trimmed(nfrfile::IDToString(entry.ID)),
      .Summary = Trimmed(entry.Summary),
      .IssueType = Trimmed(entry.IssueType),
      .Description = Trimmed(entry.Description),
      .NISTMapping = Trimmed(entry.NISTMapping),
      .AdditionalDetails = Trimmed(entry.AdditionalDetails),
      .Implementation = Trimmed(entry.Implementation),
      .Domain = Trimmed(entry.Domain),
      .Weight = weight,
  };
}

}  // namespace vesk::securitynfr
