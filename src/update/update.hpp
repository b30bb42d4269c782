// The self-update engine: finds the newest signed release on the build's
// update server, verifies it and stages it beside the running program.
//
//   auto updater = update::New(version, manifest_url, public_key);
//   if (!updater) return updater.error();     // "this build has no update server"
//   auto latest = (*updater)->Latest();        // the manifest, verified
//   if (latest && latest->newer) {
//     auto staged = (*updater)->Download(latest->release);  // streamed, checked, run once
//     ...                                      // moved into place, or staged->Discard()
//   }
//
// The manifest address serves an envelope {"manifest": base64, "signature":
// base64}; the signature is plain Ed25519 over the decoded manifest bytes,
// and only a file whose size and SHA-256 match the signed manifest is ever
// run (once, with "-version").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "httpclient/httpclient.hpp"

namespace vesk::update {

// "the folder holding veskapp cannot be written by this user"
extern const common::Error ErrFolderNotWritable;

// The manifest entry this build reads: "linux-amd64", "windows-amd64".
std::string_view Platform();

// The published release for this platform.
struct Release {
  std::string Version;  // the manifest's version less one leading "v"
  std::string URL;      // the program file's resolved https address
  std::array<std::uint8_t, 32> SHA256{};
  std::int64_t Size = 0;
};

// The outcome of one check.
struct Status {
  std::string Current;     // the running release, as the build gives it
  std::string Latest;      // the published release; empty when the check failed
  bool Available = false;  // the published release is newer than the running one
  std::string Server;      // the manifest address's host, with its port when it has one
  // When the check began; the epoch: no check has been made.
  std::chrono::system_clock::time_point CheckedAt{};
  std::string Error;  // the check's failure text; empty on success
};

// An installed update: the new program at `Executable`, the one it replaced
// at `Previous` (the program path with ".old" appended).
struct Swap {
  std::string Executable;
  std::string Previous;
  std::string Version;

  // Puts the previous program back at the program path: "restore the
  // previous program: %w".
  common::Status Rollback() const;
};

// A verified download waiting to be put in place.
struct Staged {
  std::string path;        // the temporary file; empty once it has been moved into place
  std::string executable;  // the program it is to replace
  std::string version;

  // Removes the temporary file unless it has been moved; a failure is ignored.
  void Discard();

  // The download put in place of the program, the program kept at its
  // ".old" path; the program path never goes missing on the way. Fails with
  // "move the running program aside: %w", "put the new program in place:
  // %w" or, when the program could not be put back either, "put the new
  // program in place: %w; and restore the previous one: %v". After success
  // `path` is empty.
  common::Result<update::Swap> Swap();
};

// Deletes the ".old" program an earlier update left beside the running
// one: first 65 s after the call (past a restart's watch, which may still
// need it), then up to 30 tries 2 s apart. Blocks; run it on a task of its own.
void RemovePrevious();

// Starts the program at `swap.Executable` with this process's arguments and
// watches it come up at `listen_addr`'s "/health" (60 s); when it ends
// first, logs "update to %s failed: %v; going back to the previous
// version", puts the previous program back and starts and watches it alike.
common::Status Restart(const Swap& swap, const std::string& listen_addr);

// What Latest found: the release and whether it is newer than the running one.
struct LatestRelease {
  Release release;
  bool newer = false;
};

class Updater;

// An updater for the running release `version`, the manifest at
// `manifest_url` and the Ed25519 key `public_key` (standard base64). Fails,
// first match, with "this build has no update server", "the update server
// of this build is not an https URL: %q", "this build has no valid update
// signing key", "this build has no release version (%q)". `client` gives the
// HTTP settings (none: defaults, the system's certificates, no overall time
// limit); the updater's copy follows redirects only to https, under the
// given policy when there is one, else up to the ninth. An empty
// `executable` is the running program ("locate the program file: %w").
common::Result<std::unique_ptr<Updater>> NewWith(std::string_view version, std::string_view manifest_url,
                                                 std::string_view public_key, std::optional<httpclient::Config> client,
                                                 std::string executable);
// NewWith with default client settings and the running program.
common::Result<std::unique_ptr<Updater>> New(std::string_view version, std::string_view manifest_url,
                                             std::string_view public_key);

class Updater {
 public:
  // The last check when it began less than `max_age` ago (a failure
  // included), else a new check, stored. Holds one lock through the whole
  // check, so concurrent callers wait for it and share its result. A check
  // that `stop` ends fails like any other.
  update::Status Status(std::chrono::nanoseconds max_age, const std::stop_token& stop = {});

  // The manifest fetched (15 s, "Cache-Control: no-cache", at most 1 MiB)
  // and verified, and this platform's release in it; `stop` ends the fetch.
  common::Result<LatestRelease> Latest(const std::stop_token& stop = {}) const;

  // `release` streamed into a new temporary file beside the program through
  // SHA-256 (10 minutes), its size and digest checked, made executable and
  // run once with "-version" (30 s). No file stays behind after a failure; a
  // folder the user may not write fails with ErrFolderNotWritable as cause.
  // `stop` ends the download or the "-version" run, with
  // common::ErrCanceled as the cause; no file stays behind then either.
  common::Result<Staged> Download(const Release& release, const std::stop_token& stop = {}) const;

  // The limit of the "-version" run of a download; 30 s unless a test sets another.
  void SetPreflightLimit(std::chrono::milliseconds limit) { preflight_limit_ = limit; }

  const std::string& executable() const { return executable_; }

 private:
  friend common::Result<std::unique_ptr<Updater>> NewWith(std::string_view, std::string_view, std::string_view,
                                                          std::optional<httpclient::Config>, std::string);
  Updater() = default;

  std::array<std::int64_t, 3> current_{};
  std::string current_raw_;
  std::string source_;  // the manifest address, checked to be https with a host
  std::string host_;    // its host and port
  std::array<std::uint8_t, 32> key_{};
  std::unique_ptr<httpclient::Client> client_;
  std::string executable_;
  std::chrono::milliseconds preflight_limit_{30000};

  std::mutex mu_;
  update::Status status_;
  std::chrono::steady_clock::time_point checked_{};  // when status_ was begun, for its age
};

}  // namespace vesk::update
