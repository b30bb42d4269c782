// The start-up import of the catalog files into empty catalogs.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "db/db.hpp"

namespace vesk::app {

// Where the import writes its lines ("catalog files: ..."); the program's log by default.
using LogSink = std::function<void(std::string_view line)>;

// Imports "nist_requirements.json" and "security_nfrs.json" from `folder`
// into whichever catalog is still empty, then rebuilds the links when
// anything was imported, or when the last completed rebuild did not see the
// catalogs as they stand. Every failure becomes one line of the returned
// error; none stops the other catalog.
common::Status importCatalogsFrom(db::Conn& conn, std::string_view folder, const LogSink& log);

// importCatalogsBesideBinary with a chosen log: the folder of ExecutablePath().
void importCatalogsBesideBinary(db::Conn& conn, const LogSink& log);

}  // namespace vesk::app
