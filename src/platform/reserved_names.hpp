// The file names Windows keeps for its devices (CON, NUL, COM1, ...). A name
// from outside is refused on every system alike, so that a catalog, a data
// set or an export made on one system opens on the other.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace vesk::platform {

// "the name is reserved for a device on Windows": the cause of every
// refusal below, for Error::Is.
extern const common::Error ErrReservedName;

// Whether the one path element `name` names a Windows device: CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9 (also with the
// superscript digits ¹ ² ³), in any letter case, with or without an
// extension, and with dots or blanks after the device's name, which Windows
// drops ("nul.db", "Com1.tar.gz", "aux . txt", "con.").
bool IsReservedName(std::string_view name);

// Refuses the one element `name` when IsReservedName:
// "\"con.json\": the name is reserved for a device on Windows".
common::Status CheckReservedName(std::string_view name);

// Refuses `path` when one of its elements, split at "/" and at "\", is a
// reserved name: "\"NUL\": the name is reserved for a device on Windows".
common::Status CheckReservedNames(std::string_view path);

}  // namespace vesk::platform
