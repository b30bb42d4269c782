// The updater: its settings checked once, the manifest check, the kept
// status and the staged download.
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include <cstring>
#include <filesystem>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace vesk::update {

using common::Error;
using common::Result;

// Download gives this as the cause of its error when creating the staged file is denied, so that
// case stays distinct from other failures to prepare the download; the message there also names
// the folder.
const Error ErrFolderNotWritable = Error::New("the folder holding veskapp cannot be written by this user");

namespace {

// Latest sets this as the timeout of its request. Status holds its lock while that request runs,
// so raising it also lengthens the wait of other Status callers.
constexpr std::chrono::seconds kCheckLimit{15};

// Compares without regard to ASCII case. The four-iterator std::equal returns false for different
// lengths, and the unsigned char parameters matter because std::tolower is undefined for negative
// values.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Stops a transfer once enough has arrived; never reaches a caller.
const Error kEnough = Error::New("enough of the body has arrived");

// Gives "404 Not Found", or just "404" when the answer carries no reason phrase, as under HTTP/2;
// without the branch the text would end in a stray space.
std::string StatusLine(const httpclient::Response& head) {
  if (head.reason.empty()) return std::to_string(head.status);
  return fmt::format("{} {}", head.status, head.reason);
}

// The final path element's text from its last "." on; empty without one.
std::string Extension(const std::filesystem::path& program) {
  // Works on the file name alone, so a dot in a folder name does not count: "veskapp.exe" gives
  // ".exe" and "app.1.2" gives ".2". A name that only begins with a dot is returned whole, unlike
  // with path::extension.
  std::string name = platform::PathToUtf8(program.filename());
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

std::string_view Platform() { return platform::BuildPlatformName(); }

// Removes the staged file. A default Staged has no path and is left alone, and a second call does
// no harm, because removing a missing file is not an error.
void Staged::Discard() {
  if (path.empty()) return;
  // The error_code overload keeps remove from throwing: Download calls this while it is already
  // returning another error, which must not be replaced.
  std::error_code ignored;
  // The name came from PathToUtf8: it reads back.
  if (auto file = platform::PathFromUtf8(path)) std::filesystem::remove(*file, ignored);
}

// Checks the build settings in order and returns the first problem, so an Updater exists only with
// an https source, a 32-byte key and a parsed version. An empty client means default settings, an
// empty executable the running program.
Result<std::unique_ptr<Updater>> NewWith(std::string_view version, std::string_view manifest_url,
                                         std::string_view public_key, std::optional<httpclient::Config> client,
                                         std::string executable) {
  if (manifest_url.empty()) return Error::New("this build has no update server");
  auto parsed = boost::urls::parse_uri_reference(manifest_url);
  if (!parsed || !EqualFold(parsed->scheme(), "https") || parsed->encoded_host().empty()) {
    // The address may hold a password, so it is masked before it enters the message.
    return Error::New(fmt::format("the update server of this build is not an https URL: {}",
                                  common::Quote(common::MaskPassword(manifest_url))));
  }
  auto key = decodeBase64(public_key);
  // The memcpy below copies exactly 32 bytes, so the size must be settled here.
  if (!key || key->size() != 32) return Error::New("this build has no valid update signing key");
  auto current = parseVersion(version);
  if (!current) return Error::New(fmt::format("this build has no release version ({})", common::Quote(version)));

  httpclient::Config config = client ? std::move(*client) : httpclient::Config{};
  // The policy is wrapped for a config passed in as well as for the default one, so a caller
  // cannot leave it out.
  config.redirect_policy = httpsOnly(std::move(config.redirect_policy));

  if (executable.empty()) {
    auto running = platform::ExecutablePath();
    if (!running) return common::Wrap(running.error(), "locate the program file");
    std::error_code ec;
    // Resolves symbolic links, so Download puts the new file beside the real program and not
    // beside a link to it.
    std::filesystem::path resolved = std::filesystem::canonical(*running, ec);
    if (ec) {
      return Error::New(fmt::format("locate the program file: {}: {}", platform::PathToUtf8(*running), ec.message()));
    }
    executable = platform::PathToUtf8(resolved);
  }

  std::unique_ptr<Updater> updater(new Updater());
  updater->current_ = *current;
  updater->current_raw_ = std::string(version);
  updater->source_ = std::string(manifest_url);
  updater->host_ = std::string(parsed->encoded_host_and_port());
  std::memcpy(updater->key_.data(), key->data(), 32);
  updater->client_ = std::make_unique<httpclient::Client>(std::move(config));
  updater->executable_ = std::move(executable);
  return updater;
}

Result<std::unique_ptr<Updater>> New(std::string_view version, std::string_view manifest_url,
                                     std::string_view public_key) {
  return NewWith(version, manifest_url, public_key, std::nullopt, "");
}

// Fetches the manifest, verifies it and picks the entry for this platform. The sink callbacks
// write to body and head in this frame, and both stop the transfer early with kEnough; the checks
// after Do then tell why it ended.
Result<LatestRelease> Updater::Latest(const std::stop_token& stop) const {
  std::string body;
  std::optional<httpclient::Response> head;
  httpclient::Request request{.method = "GET", .url = source_, .headers = {{"Cache-Control", "no-cache"}}};
  request.stop = stop;
  request.timeout = kCheckLimit;
  request.sink = httpclient::BodySink{
      .head = [&](const httpclient::Response& answer) -> common::Status {
        head = answer;
        // The body of any other answer is of no use, so the transfer ends at the head.
        if (answer.status != 200) return kEnough;
        return common::Ok();
      },
      .chunk = [&](std::string_view chunk) -> common::Status {
        // One byte past the cap is enough to know the manifest is too large.
        std::size_t room = kMaxManifestBytes + 1 - body.size();
        body.append(chunk.substr(0, room));
        if (body.size() > kMaxManifestBytes) return kEnough;
        return common::Ok();
      },
  };
  auto got = client_->Do(request);
  // A stop through kEnough is our own doing and falls through to the status and size checks; other
  // errors are returned here.
  if (!got && !got.error().Is(kEnough)) {
    const Error& cause = got.error();
    // Once a 200 head has arrived the failure lies in reading the body, so the message says "read"
    // instead of "check".
    if (head && head->status == 200) return Error::WithCause(fmt::format("read {}: {}", host_, cause.Message()), cause);
    return Error::WithCause(fmt::format("check {}: {}", host_, cause.Message()), cause);
  }
  if (!head) return Error::New(fmt::format("check {}: no answer", host_));
  if (head->status != 200) return Error::New(fmt::format("check {}: {}", host_, StatusLine(*head)));
  if (body.size() > kMaxManifestBytes) return Error::New("the update manifest is too large");

  // Nothing in the body is used until verify has accepted it with the key of this build.
  auto signed_manifest = verify(body, key_);
  if (!signed_manifest) return signed_manifest.error();
  const std::string& published = signed_manifest->Version;
  auto version = parseVersion(published);
  if (!version) {
    return Error::New(fmt::format("the published version {} is not a release version", common::Quote(published)));
  }
  LatestRelease out;
  // The leading v is dropped for output: "v1.4.0" and "1.4.0" both become "1.4.0".
  out.release.Version = published.starts_with('v') ? published.substr(1) : published;
  const manifestFile* file = signed_manifest->Find(Platform());
  if (file == nullptr) {
    return Error::New(fmt::format("release {} has no program file for {}", out.release.Version, Platform()));
  }
  auto resolved = resolve(*file, source_);
  if (!resolved) return common::Wrap(resolved.error(), fmt::format("release {}", out.release.Version));
  out.release.URL = std::move(resolved->URL);
  out.release.SHA256 = resolved->SHA256;
  out.release.Size = resolved->Size;
  // Strictly less, so neither the running version nor an older one counts as newer.
  out.newer = compareVersions(current_, *version) < 0;
  return out;
}

// Returns the kept status while it is younger than max_age, else checks again. The lock is held
// through the network request, so callers arriving meanwhile wait and can then use its result
// instead of sending their own.
update::Status Updater::Status(std::chrono::nanoseconds max_age, const std::stop_token& stop) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // A CheckedAt still at the epoch means no check has run yet. The age comes from the steady
  // clock, so changing the system time neither extends nor ends it.
  if (status_.CheckedAt != std::chrono::system_clock::time_point{} && now - checked_ < max_age) return status_;

  update::Status fresh;
  fresh.Current = current_raw_;
  fresh.Server = host_;
  fresh.CheckedAt = std::chrono::system_clock::now();
  checked_ = now;
  auto latest = Latest(stop);
  if (!latest) {
    // A failed check is kept like a successful one, so the server is not asked again before
    // max_age has passed.
    fresh.Error = latest.error().Message();
  } else {
    fresh.Latest = latest->release.Version;
    fresh.Available = latest->newer;
  }
  status_ = fresh;
  return fresh;
}

// Creates a file beside the program, fills it through fetch, makes it executable and runs
// preflight on it. On success the caller owns the staged file; each failure after its creation
// discards it first.
Result<Staged> Updater::Download(const Release& release, const std::stop_token& stop) const {
  auto named = platform::PathFromUtf8(executable_);
  if (!named) return Error::WithCause("prepare the download: " + named.error().Message(), named.error());
  const std::filesystem::path program = *named;
  std::filesystem::path folder = program.parent_path();
  // A bare file name has no parent path, which stands for the current folder.
  if (folder.empty()) folder = u8".";
  const std::string extension = Extension(program);

  auto made = platform::CreateUniqueFile(folder, ".veskapp-update-", extension);
  if (!made) {
    if (platform::IsAccessDenied(made.error())) {
      return Error::WithCause(fmt::format("{} ({})", ErrFolderNotWritable.Message(), platform::PathToUtf8(folder)),
                              ErrFolderNotWritable);
    }
    return Error::WithCause(
        fmt::format("prepare the download in {}: {}", platform::PathToUtf8(folder), made.error().Message()),
        made.error());
  }
  const std::string path = platform::PathToUtf8(made->path);

  Staged staged{.path = path, .executable = executable_, .version = release.Version};
  // The open file moves into fetch, while made->path stays usable for the steps below.
  if (auto fetched = fetch(*client_, std::move(made->file), release, stop); !fetched) {
    staged.Discard();
    return fetched.error();
  }
  if (auto executable = platform::MakeExecutable(made->path); !executable) {
    staged.Discard();
    return Error::WithCause(
        fmt::format("make the download executable: chmod {}: {}", path, executable.error().Message()),
        executable.error());
  }
  // Comes last because it needs the complete file with its executable permission set.
  if (auto ran = preflight(path, release.Version, preflight_limit_, stop); !ran) {
    staged.Discard();
    return ran.error();
  }
  return staged;
}

}  // namespace vesk::update
