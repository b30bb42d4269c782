// A zone's abbreviation where the system names its zone the Windows way
// (by registry key): CLDR's mapping to the IANA zone and that zone's rule
// from tzdata, both read when building. Private to src/common; the Windows
// half of the platform seam writes the local zone's name with it.
//   WindowsZoneAbbreviation("W. Europe Standard Time", 7200)  // "CEST"
//   NumericZoneAbbreviation(19800)                             // "+0530"
#pragma once

#include <string>
#include <string_view>

namespace vesk::platform {

// The abbreviation of the Windows zone `windows_zone` when its clock is
// `offset_seconds` east of UTC: the IANA zone's standard or summer name for
// that offset, else the offset in digits (NumericZoneAbbreviation), also for
// a zone the table does not know. Always ASCII.
std::string WindowsZoneAbbreviation(std::string_view windows_zone, long offset_seconds);

// An offset as tzdata writes a zone without a name of its own: "+01",
// "-03", "+0530", "+054500"; "+00" for none.
std::string NumericZoneAbbreviation(long offset_seconds);

}  // namespace vesk::platform
