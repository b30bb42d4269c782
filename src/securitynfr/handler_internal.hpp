// Pieces of the Security NFR handler shared by its source files.
#pragma once

#include <string>

#include "pageui/pageui.hpp"

namespace vesk::securitynfr {

// The detail page's document, made on first use: NewHandler makes it, so
// that a missing asset fails the start.
const pageui::Shell& detailShell();

// The list and editor pages, each one fixed document made on first use
// (NewHandler makes both, so that a missing asset fails the start).
const std::string& listPage();
const std::string& editorPage();

}  // namespace vesk::securitynfr
