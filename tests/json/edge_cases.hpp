// The texts at the edges of the grammar and of the reader's rules that the
// reader's tests and its comparison with nlohmann's parser share.
#pragma once

#include <string>
#include <vector>

#include "json/value.hpp"

namespace vesk::json {

// Texts at the edges of the grammar and of the readers' rules.
inline std::vector<std::string> EdgeCaseTexts() {
  const std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep = "[" + deep_ok + "]";
  const std::string long_text = "\"" + std::string(70000, 'a') + "\\n" + std::string(70000, 'b') + "\"";
  return {
      // values of every kind, members repeated and in any case
      R"({"a":1,"A":2,"a":{"b":[true,false,null,"x"]},"":[]})",
      "null",
      "\"\"",
      "[]",
      "{}",
      " \t\r\n[ 1 , 2 ]\n",
      long_text,
      // escapes, non-ASCII texts, surrogates
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9\u20ac\u0000\u001f")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83dx")",
      R"("\ud83d\u0041")",
      R"("\uD83D\uDE00")",
      "\"t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      R"("\u12")",
      R"("\x")",
      R"("\")",
      "\"a\x01\"",
      "\"a\tb\"",
      // malformed UTF-8: overlong, surrogate halves, past U+10FFFF, cut short, stray continuation
      "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xc3\"",
      "\"\x80\"",
      "{\"k\xff\":1}",
      // numbers
      "0",
      "-0",
      "7",
      "-7",
      "123456789012345678",
      "-123456789012345678",
      "1234567890123456789",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5",
      "-0.0",
      "1e5",
      "1E+2",
      "-1.25e-3",
      "1e400",
      "-1e400",
      "1e-400",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "0x1",
      std::string(400, '9'),
      // structure
      "",
      " ",
      "[1,]",
      "[,1]",
      "{,}",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":})",
      R"({1:2})",
      "[1 2]",
      "{\"a\":1}}",
      "[1]]",
      "[[1]",
      "{\"a\":1",
      "tru",
      "true false",
      "nul",
      "nullx",
      "[true]x",
      "1 2",
      "\"a\" \"b\"",
      // NUL bytes and a byte-order mark
      std::string("{}\0", 3),
      std::string("[\0]", 3),
      std::string("\"a\0\"", 4),
      "\xef\xbb\xbf{}",
      "{}\xef\xbb\xbf",
      // nesting at and past the limit
      deep_ok,
      too_deep,
  };
}

}  // namespace vesk::json
