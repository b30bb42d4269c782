/*
 * Finds the short name of a Windows zone at a given offset. The zone's key is looked up by binary
 * search in a table built into the program, and the head of its POSIX TZ rule is parsed into a
 * standard and perhaps a summer name, each with its offset. The name whose offset matches is the
 * answer; an unknown key, an unreadable rule or an offset that fits neither name gives the offset
 * in digits. The readers share one view of the rule and take what they have read off its front, so
 * they must run in the rule's order.
 */
#include "platform/time_zone.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace vesk::platform {
namespace {

struct WindowsZone {
  std::string_view windows;
  // The zone's POSIX TZ string, such as "CET-1CEST,M3.5.0,M10.5.0/3".
  std::string_view rule;
};

#include "platform/time_zone_table.inc"

// The binary search in WindowsZoneAbbreviation needs this order; an entry out of place stops the
// build instead of hiding zones at run time.
static_assert(std::is_sorted(std::begin(kWindowsZones), std::end(kWindowsZones),
                             [](const WindowsZone& a, const WindowsZone& b) { return a.windows < b.windows; }));

// One abbreviation of a rule with its offset east of UTC.
struct Named {
  // A view into the rule's text, valid only as long as that text.
  std::string_view name;
  long offset = 0;
};

// Reads a rule's name: letters ("CET") or anything but '>' between angle
// brackets ("<+0530>").
std::optional<std::string_view> readName(std::string_view& rule) {
  if (!rule.empty() && rule.front() == '<') {
    std::size_t close = rule.find('>');
    // A closing bracket at position 1 means "<>", an empty name. "<+0530>-5:30" gives "+0530" and
    // leaves "-5:30" to readOffset.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    std::string_view name = rule.substr(1, close - 1);
    rule.remove_prefix(close + 1);
    return name;
  }
  std::size_t n = 0;
  while (n < rule.size() && ((rule[n] >= 'A' && rule[n] <= 'Z') || (rule[n] >= 'a' && rule[n] <= 'z'))) ++n;
  // POSIX names have at least three letters. An empty rest also ends here, which is how namesOf
  // learns that a zone has no summer time.
  if (n < 3) return std::nullopt;
  std::string_view name = rule.substr(0, n);
  rule.remove_prefix(n);
  return name;
}

// Reads "[+-]hh[:mm[:ss]]", which counts west of UTC, as seconds east.
std::optional<long> readOffset(std::string_view& rule) {
  // The rule counts west as positive, so an unsigned offset turns negative: "EST5" gives -18000
  // and "CET-1" gives 3600.
  long sign = -1;
  if (!rule.empty() && (rule.front() == '+' || rule.front() == '-')) {
    if (rule.front() == '-') sign = 1;
    rule.remove_prefix(1);
  }
  long total = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      // Minutes and seconds may be missing, but a colon must have digits after it.
      if (rule.empty() || rule.front() != ':') break;
      rule.remove_prefix(1);
    }
    std::size_t n = 0;
    long value = 0;
    while (n < rule.size() && n < 3 && rule[n] >= '0' && rule[n] <= '9') value = value * 10 + (rule[n++] - '0');
    if (n == 0) return std::nullopt;
    rule.remove_prefix(n);
    // "-5:30" adds 5 * 3600 and 30 * 60, which makes 19800. At most three digits a part keep the
    // sum far from overflowing.
    total += value * (part == 0 ? 3600 : part == 1 ? 60 : 1);
  }
  return sign * total;
}

// The standard and, when the zone has one, the summer abbreviation of `rule`.
std::pair<std::optional<Named>, std::optional<Named>> namesOf(std::string_view rule) {
  // Reads name, offset, name and perhaps an offset. Trouble with the summer part still leaves the
  // standard name usable.
  std::optional<std::string_view> standard = readName(rule);
  if (!standard) return {};
  std::optional<long> offset = readOffset(rule);
  if (!offset) return {};
  const Named first{*standard, *offset};
  std::optional<std::string_view> summer = readName(rule);
  if (!summer) return {first, std::nullopt};
  // Summer time is an hour ahead unless the rule says otherwise.
  long summer_offset = *offset + 3600;
  // In "CET-1CEST,M3.5.0" a comma follows the summer name, so the default holds: 3600 + 3600 =
  // 7200. The dates after the comma are not read, as the caller's offset already tells which name
  // applies.
  if (!rule.empty() && rule.front() != ',') {
    std::optional<long> given = readOffset(rule);
    if (!given) return {first, std::nullopt};
    summer_offset = *given;
  }
  return {first, Named{*summer, summer_offset}};
}

}  // namespace

std::string NumericZoneAbbreviation(long offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  // Division of a negative offset would give negative parts, so the sign is set aside first:
  // -16200 becomes 4 hours and 30 minutes, written "-0430".
  const long magnitude = std::labs(offset_seconds);
  const long hours = magnitude / 3600, minutes = magnitude / 60 % 60, seconds = magnitude % 60;
  if (seconds != 0) return fmt::format("{}{:02}{:02}{:02}", sign, hours, minutes, seconds);
  if (minutes != 0) return fmt::format("{}{:02}{:02}", sign, hours, minutes);
  return fmt::format("{}{:02}", sign, hours);
}

std::string WindowsZoneAbbreviation(std::string_view windows_zone, long offset_seconds) {
  const auto* found =
      std::lower_bound(std::begin(kWindowsZones), std::end(kWindowsZones), windows_zone,
                       [](const WindowsZone& zone, std::string_view key) { return zone.windows < key; });
  // lower_bound stops at the first key not less than the one sought, which may be another zone or
  // the end.
  if (found != std::end(kWindowsZones) && found->windows == windows_zone) {
    const auto [standard, summer] = namesOf(found->rule);
    // The standard name is tried first and wins should both have the same offset.
    for (const std::optional<Named>& named : {standard, summer}) {
      if (named && named->offset == offset_seconds) return std::string(named->name);
    }
  }
  return NumericZoneAbbreviation(offset_seconds);
}

}  // namespace vesk::platform
