// The managed tables' rows as texts, sorted, so that what two databases of
// either engine hold can be compared row for row.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "dbsync/dbsync_internal.hpp"
#include "support/query_texts.hpp"

namespace vesk::testing {

inline const dbsync::managedTable& Managed(std::string_view name) {
  for (const auto& t : dbsync::managedTables()) {
    if (t.name == name) return t;
  }
  throw std::logic_error("not a managed table");
}

// A table's managed columns, each value as its text or "NULL".
inline Table Rows(db::Conn& c, std::string_view name) {
  const auto& t = Managed(name);
  Table out = QueryTexts(c, fmt::format("SELECT {} FROM {}", fmt::join(t.columns, ", "), name));
  std::sort(out.begin(), out.end());
  return out;
}

inline std::map<std::string, Table> AllRows(db::Conn& c) {
  std::map<std::string, Table> out;
  for (const auto& t : dbsync::managedTables()) out[std::string(t.name)] = Rows(c, t.name);
  return out;
}

}  // namespace vesk::testing
