// Pieces of the Security NFR handler shared by its source files.
#pragma once

#include "pageui/pageui.hpp"

namespace vesk::securitynfr {

// The detail page's document, made on first use: NewHandler makes it, so
// that a missing asset fails the start.
const pageui::Shell& detailShell();

}  // namespace vesk::securitynfr
