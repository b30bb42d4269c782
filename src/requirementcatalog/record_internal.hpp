// Rules of the requirement record that stay inside the catalog: its canonical
// form, the list clean-up, the family names and the status texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "requirementcatalog/requirementcatalog.hpp"

namespace vesk::requirementcatalog {

// Brings `r` into canonical form in place.
void normalizeRequirement(Requirement& r);

// Trimmed entries without blanks and exact repeats, in natural identifier order.
std::vector<std::string> uniqueSorted(const std::vector<std::string>& items);

// Each of the four lists through uniqueSorted.
Baselines normalizeBaselines(const Baselines& baselines);

// "Low", "Moderate", "High", "Privacy": those whose lists are not empty.
std::vector<std::string> deriveBaselineMembership(const Baselines& baselines);

// The display name of a family code, or "Unknown family".
std::string requirementFamilyName(std::string_view code);

// A copy without the long texts and the appendix, for lists sent whole.
Requirement slimRequirement(const Requirement& r);

// "Yes" for a text that is not blank after trimming, else empty.
std::string normalizeFlag(std::string_view text);
// "Yes" for true, else empty; for flags read from the catalog file.
std::string boolFlag(bool flag);
// "Yes" for true, else empty; for flags of the editor's update request.
std::string boolMarker(bool flag);
// "Yes" for a status text that is not empty, else "No"; for the exports.
std::string boolText(std::string_view status);

// Refuses a record from the editor's update body that storage could not keep
// whole or that would be written at an unreasonable size: a NUL character in
// any text, list entry, appendix text or appendix member name, or an appendix
// nested deeper than requirementfile::kMaxAppendixDepth. The error names the
// field as the body names it ("name", "threats[1]", "mapping_baselines.Low[0]",
// "appendix.Control Description"), in the form of the file reader's errors:
//   json: "name" holds a NUL character
[[nodiscard]] common::Status checkUpdateTexts(const Requirement& r);

// The canonical record for an accepted entry of the catalog file under `key`.
Requirement requirementFromEntry(std::string_view key, const requirementfile::Entry& entry);

// The catalog as one file, every record in it. Each record's own identifier
// is reserved for it. A record goes under its FileEntry key (its source key,
// else its identifier) unless that key is another record's identifier or a
// later record in identifier order carries the same key; then it goes under
// its own identifier. So no two records ever claim one key: identifiers are
// written only by their own records, and any other key only by the last
// record that carries it. (A stored catalog holds each identifier once; should
// a list hold one twice, the repeats go under the identifier followed by "#2",
// "#3" and so on, so that none is lost.)
[[nodiscard]] requirementfile::File exportFile(const std::vector<Requirement>& requirements);

// True for "AC-2" and "AC-2(1)": two ASCII capitals, a hyphen, ASCII digits
// and at most one parenthesised run of ASCII digits.
bool isRequirementID(std::string_view id);

// The three JSON columns as stored, and back; reading fails on text that is
// not JSON of the column's shape.
std::string marshalBaselines(const Baselines& baselines);
std::string marshalThreats(const std::vector<std::string>& threats);
std::string marshalAppendix(const requirementfile::Appendix& appendix);
common::Status unmarshalBaselines(std::string_view stored, Baselines& out);
common::Status unmarshalThreats(std::string_view stored, std::vector<std::string>& out);
common::Status unmarshalAppendix(std::string_view stored, requirementfile::Appendix& out);

}  // namespace vesk::requirementcatalog
