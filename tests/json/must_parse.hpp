// A value read by the reader, for the tests of what is done with one.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "json/reader.hpp"

namespace vesk::json {

inline JsonValue MustParse(std::string_view text) {
  auto doc = ParseJson(text);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Message());
  return doc.ok() ? std::move(doc).value() : JsonValue();
}

}  // namespace vesk::json
