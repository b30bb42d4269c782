#include "platform/reserved_names.hpp"

#include <fmt/format.h>

#include <array>

#include "common/text.hpp"

namespace vesk::platform {

using common::Ok;

using common::Error;
using common::Quote;
using common::Status;

const Error ErrReservedName = Error::New("the name is reserved for a device on Windows");

namespace {

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// What Windows counts as a port's number: a digit, or a superscript one,
// two or three in UTF-8.
bool IsPortNumber(std::string_view rest) {
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

}  // namespace

bool IsReservedName(std::string_view name) {
  // The device's name ends at the first dot (what follows is an extension)
  // or at a colon (a stream of the file), and Windows drops the blanks and
  // dots after it.
  std::string_view base = name.substr(0, name.find_first_of(".:"));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kDevices) {
    if (EqualAsciiFold(base, device)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view head = base.substr(0, 3);
  return (EqualAsciiFold(head, "COM") || EqualAsciiFold(head, "LPT")) && IsPortNumber(base.substr(3));
}

Status CheckReservedName(std::string_view name) {
  if (!IsReservedName(name)) return Ok();
  return Error::WithCause(fmt::format("{}: {}", Quote(name), ErrReservedName.Message()), ErrReservedName);
}

Status CheckReservedNames(std::string_view path) {
  while (!path.empty()) {
    const std::size_t end = path.find_first_of("/\\");
    if (Status checked = CheckReservedName(path.substr(0, end)); !checked) return checked;
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return Ok();
}

}  // namespace vesk::platform
