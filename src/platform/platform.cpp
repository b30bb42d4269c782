// The parts of the platform seam that read the same on every system.
#include <fmt/format.h>

#include <random>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "platform/platform.hpp"
#include "platform/platform_internal.hpp"

namespace vesk::platform {

using common::DecodeRune;
using common::Error;
using common::Quote;
using common::Result;

const Error ErrTimedOut = Error::New("i/o timeout");

const Error ErrNotUtf8 = Error::New("not valid UTF-8");

Result<std::filesystem::path> PathFromUtf8(std::string_view utf8) {
  for (std::size_t at = 0, size = 0; at < utf8.size(); at += size) {
    // A genuine U+FFFD takes three bytes in UTF-8, so only a replacement rune of size 1 marks a
    // bad byte; text that really holds that character passes.
    if (DecodeRune(utf8, at, size) == 0xFFFD && size == 1) {
      return Error::WithCause(fmt::format("{}: {}", Quote(utf8), ErrNotUtf8.Message()), ErrNotUtf8);
    }
  }
  // The char8_t string makes the path constructor read the bytes as UTF-8; a plain char string
  // would go through the ANSI code page on Windows.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace internal {

std::string RandomHex(std::size_t count) {
  std::random_device device;
  std::string out;
  while (out.size() < count) {
    std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
    // Zero padding makes each round exactly 16 digits, so a count of 20 builds 32 and the resize
    // below cuts the surplus.
    out += fmt::format("{:016x}", bits);
  }
  out.resize(count);
  return out;
}

std::string RandomLettersAndDigits(std::size_t count) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // Both bounds are inclusive, hence the minus 1: indexes run from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(kAlphabet[pick(device)]);
  return out;
}

std::string FormatLimit(std::chrono::milliseconds limit) {
  // Whole seconds only, so nothing is rounded: 30000 gives "30s", 1500 gives "1500ms".
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

std::string StillRunning(std::chrono::milliseconds limit) {
  return fmt::format("still running after {}; stopped", FormatLimit(limit));
}

}  // namespace internal
}  // namespace vesk::platform
