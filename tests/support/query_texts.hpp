// A query's rows as texts, for tests that compare what a database holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace vesk::testing {

using Table = std::vector<std::vector<std::string>>;

// The rows of `sql` in the order the query gives, each value as its text or "NULL".
inline Table QueryTexts(db::Conn& c, std::string_view sql) {
  Table out;
  auto rows = c.Query(sql);
  EXPECT_TRUE(rows.ok()) << rows.error().Message();
  while (rows.ok() && rows->Next()) {
    std::vector<std::string> row;
    for (const auto& v : rows->Current()) {
      std::string text = "NULL";
      if (!v.IsNull()) {
        EXPECT_TRUE(db::ScanValue(v, text).ok());
      }
      row.push_back(text);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vesk::testing
