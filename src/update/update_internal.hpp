// The update engine's steps, private to the module and its tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "httpclient/httpclient.hpp"
#include "platform/platform.hpp"
#include "update/update.hpp"

namespace vesk::update {

using Version = std::array<std::int64_t, 3>;

// The manifest's cap: larger bodies are refused, never verified.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// The largest program file a manifest may name.
inline constexpr std::int64_t kMaxProgramBytes = std::int64_t{512} << 20;

// Standard base64 (RFC 4648 alphabet) with its padding, nothing else: no
// line breaks, no missing or extra "=". None for anything else.
std::optional<std::string> decodeBase64(std::string_view text);
// Hexadecimal digits in either letter case, two per byte; none otherwise.
std::optional<std::string> decodeHex(std::string_view text);

// MAJOR.MINOR.PATCH with an optional leading lower-case "v" and white space
// around it; each part digits only, no leading zero, within int64.
// "version %q is not MAJOR.MINOR.PATCH".
common::Result<Version> parseVersion(std::string_view text);
// Negative, zero or positive as `a` is older than, equal to or newer than `b`.
int compareVersions(const Version& a, const Version& b);

// Redirects only to https: under `inner` when given, else while fewer than
// 10 requests have been made ("too many redirects"); any other scheme is
// "redirect to %s refused: not https" with the password masked.
httpclient::RedirectPolicy httpsOnly(httpclient::RedirectPolicy inner);

// One platform entry of the signed manifest.
struct manifestFile {
  std::string Name;
  std::string SHA256;
  std::int64_t Size = 0;
};
// What a verified manifest says.
struct manifest {
  std::string Version;
  // The platform entries in document order; a name given twice: the later wins.
  std::vector<std::pair<std::string, manifestFile>> Files;

  const manifestFile* Find(std::string_view platform) const;
};

// The envelope's bytes checked against `key` and its manifest read.
common::Result<manifest> verify(std::string_view body, const std::array<std::uint8_t, 32>& key);

// The address, digest and size of `file`, its name resolved against the
// manifest's address `base`.
struct resolvedFile {
  std::string URL;
  std::array<std::uint8_t, 32> SHA256{};
  std::int64_t Size = 0;
};
common::Result<resolvedFile> resolve(const manifestFile& file, std::string_view base);

// Streams `release` into `file` (closed on every way out) within 10 minutes,
// checking its size and digest, and flushes it to disk.
common::Status fetch(const httpclient::Client& client, platform::File file, const Release& release,
                     const std::stop_token& stop = {});

// Runs `path` with "-version" for at most `limit`, or until `stop` fires,
// and compares what it prints with `version`.
common::Status preflight(const std::string& path, std::string_view version, std::chrono::milliseconds limit,
                         const std::stop_token& stop = {});

// The program path with ".old" appended.
std::string previousPath(std::string_view program);

// The health address, http://AUTHORITY/health, in the parts the look uses.
struct healthAddress {
  std::string host;                   // looked up as a number first, then as a name
  std::optional<std::uint16_t> port;  // none: the listen address's port is no number
  std::string authority;              // the Host header's text
};
// The health address of a listen address: an empty host and 0.0.0.0 asked
// as 127.0.0.1, :: as ::1, a host with a ':' in brackets; a listen address
// without a port is used whole, at port 80.
healthAddress healthURL(std::string_view listen_addr);

// A plain-HTTP client for the health look: each request limited to `timeout`.
struct healthClient {
  std::chrono::milliseconds timeout{2000};
};
// Whether a GET of `health` answered 200; any failure is false.
bool answers(const healthClient& client, const healthAddress& health);

// Starts `program` with `args` (three standard streams inherited, nothing
// else) and, until `limit` after the start, looks at `health` 250 ms after
// each previous look. Success on an answer 200 or at the deadline; "the new
// program stopped before it answered: %w" when the child ends first.
common::Status startAndWait(const std::string& program, const std::vector<std::string>& args,
                            const healthAddress& health, std::chrono::milliseconds limit);

// Restart with the arguments and the watch limit given.
common::Status restartWith(const Swap& swap, const std::string& listen_addr, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit);

// When and how often removePrevious tries.
struct removeSchedule {
  std::chrono::milliseconds first_delay{65000};
  int tries = 30;
  std::chrono::milliseconds wait{2000};
  std::function<void(std::chrono::milliseconds)> sleep = nullptr;  // none: the thread sleeps
};
// Removes `program` + ".old" under `schedule`; returns the number of tries made.
int removePrevious(const std::string& program, const removeSchedule& schedule);

}  // namespace vesk::update
