/*
 * Reports whether a newer release exists and installs it on request. The service holds either an
 * updater or a text saying why there is none, and both endpoints branch on that. An install takes
 * the installing flag, looks up the latest release, compares it with the version asked for,
 * downloads it, backs up the database, swaps the program and queues the Swap for the restart. The
 * request's stop token is checked between these steps, up to the swap. Every way out except
 * success gives the flag back.
 */
#include "app/self_update.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "common/time_format.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"

namespace vesk::app {
namespace {

constexpr auto kMaxAge = std::chrono::minutes(10);
constexpr std::string_view kChecksOff = "Update checks are switched off (-update-check=false).";
// Returned by backup in place of a path, and shown as such in the install answer and the log. Code
// that treats the result as a file must check the dialect first.
constexpr std::string_view kOnPostgres = "none (PostgreSQL: back it up with pg_dump)";
// SQLite writes a consistent copy of the live database to the named file, and refuses a file that
// already exists and is not empty.
constexpr std::string_view kBackupInto = "VACUUM INTO ?";

// Called only with an updater present, hence the fixed "enabled": true. A failed check is still a
// 200 answer, with its message in "error".
std::string StatusAnswer(const selfUpdate& self, const update::Status& status) {
  json::JsonWriter w;
  w.BeginObject();
  w.Key("available");
  w.Bool(status.Available);
  w.Key("checked_at");
  w.String(formatCheckedAt(status.CheckedAt));
  w.Key("current");
  w.String(self.current);
  w.Key("enabled");
  w.Bool(true);
  w.Key("error");
  w.String(status.Error);
  w.Key("latest");
  w.String(status.Latest);
  w.Key("server");
  w.String(status.Server);
  w.EndObject();
  return std::move(w).str();
}

http::Response Status(selfUpdate& self, const http::Request& request) {
  if (!self.updater) {
    json::JsonWriter w;
    w.BeginObject();
    w.Key("current");
    w.String(self.current);
    w.Key("enabled");
    w.Bool(false);
    w.Key("reason");
    w.String(self.off);
    w.EndObject();
    return http::Json(200, std::move(w).str());
  }
  return http::Json(200, StatusAnswer(self, self.updater->Status(kMaxAge, request.stop)));
}

// The requested version, or none when the body names none.
std::optional<std::string> RequestedVersion(std::string_view body) {
  auto doc = json::ParseJson(body);
  if (!doc || doc->kind() != json::JsonValue::Kind::Object) return std::nullopt;
  const json::JsonValue* version = doc->Find("version");
  if (version == nullptr || version->IsNull()) return std::nullopt;
  // {"version": 2} and {"version": ""} end here, so the caller gives them the same 400 as a body
  // without a version.
  if (version->kind() != json::JsonValue::Kind::String || version->AsString().empty()) return std::nullopt;
  return version->AsString();
}

http::Response Install(selfUpdate& self, const http::Request& request) {
  if (http::ParseMediaType(request.headers.Value("Content-Type")).type != "application/json") {
    return http::JsonError(415, R"(the body must be JSON: {"version": "..."})");
  }
  auto requested = RequestedVersion(request.body);
  if (!requested) return http::JsonError(400, R"(the body must name the version to install: {"version": "..."})");
  if (!self.updater) return http::JsonError(400, self.off);

  bool expected = false;
  // Of several requests at once, one turns false into true; the others are refused at once instead
  // of waiting their turn.
  if (!self.installing.compare_exchange_strong(expected, true))
    return http::JsonError(409, "an update is already being installed");
  bool installed = false;
  struct releaser {
    selfUpdate& self;
    // A reference, so the destructor sees the value at the moment of return, not the false it
    // started with.
    bool& installed;
    ~releaser() {
      if (!installed) self.installing.store(false);
    }
  } release_lock{self, installed};

  // A client gone before the swap has nobody to tell the outcome to, and an
  // install nobody watches must not replace the program: it stops, without
  // a backup or a staged file left behind.
  auto abandoned = [&](std::string_view version) {
    common::Logf("update to {} abandoned: the request ended before it was installed", version);
    return http::JsonError(503, "the request ended before the update was installed");
  };
  auto latest = self.updater->Latest(request.stop);
  if (!latest) {
    // Ending the request can itself make the lookup fail, so the stop is tested first; otherwise
    // it would be reported as a 502.
    if (request.stop.stop_requested()) return abandoned(*requested);
    return http::JsonError(502, latest.error().Message());
  }
  const std::string& published = latest->release.Version;
  if (!latest->newer)
    return http::JsonError(409, fmt::format("this is already the newest version ({} is published)", published));
  // If the page offered 1.4 and 1.5 has been published since, the request for 1.4 gets a 409
  // instead of a version nobody chose.
  if (published != *requested) {
    return http::JsonError(
        409, fmt::format("the published version is now {}, not {}; reload Utilities", published, *requested));
  }

  auto staged = self.updater->Download(latest->release, request.stop);
  if (!staged) {
    if (request.stop.stop_requested()) return abandoned(published);
    if (staged.error().Is(update::ErrFolderNotWritable)) {
      return http::JsonError(409, staged.error().Message() +
                                      ": install veskapp per user, or have whoever installed it install the update");
    }
    return http::JsonError(502, staged.error().Message());
  }
  // Gone on every way out unless the swap has moved it.
  struct discarder {
    update::Staged& staged;
    // Declared after release_lock and so destroyed before it: the staged file is discarded before
    // another install can take the flag.
    ~discarder() { staged.Discard(); }
  } discard{*staged};

  if (self.downloaded) self.downloaded();
  if (request.stop.stop_requested()) return abandoned(published);
  // Comes before the swap, so a failed backup leaves the running program in place.
  auto saved = self.backup(published);
  if (!saved)
    return http::JsonError(500,
                           "the database could not be backed up, so nothing was changed: " + saved.error().Message());
  if (request.stop.stop_requested()) {
    // On PostgreSQL the saved text is a note, not a path, so there is no file to remove.
    if (self.conn->Dialect() != db::Dialect::Postgres) {
      std::error_code ignored;
      if (auto file = platform::PathFromUtf8(*saved)) std::filesystem::remove(*file, ignored);
    }
    return abandoned(published);
  }
  auto swapped = staged->Swap();
  if (!swapped) return http::JsonError(500, swapped.error().Message());

  installed = true;
  common::Logf("installed veskapp {} (database backup: {}); restarting", published, *saved);
  json::JsonWriter w;
  w.BeginObject();
  w.Key("backup");
  w.String(*saved);
  w.Key("version");
  w.String(published);
  w.EndObject();
  // Built before the Swap is queued, because queuing it sets off the shutdown. The result of
  // TryPut can be dropped: the flag stays taken after a success, so no second install gets this
  // far.
  http::Response answer = http::Json(202, std::move(w).str());
  // The server lets this answer finish before it stops for the restart.
  (void)self.restart.TryPut(std::move(*swapped));
  return answer;
}

}  // namespace

common::Result<std::unique_ptr<update::Updater>> newUpdater(const BuildSettings& build) {
  if (build.UpdateCAFile.empty()) return update::New(build.Version, build.UpdateManifestURL, build.UpdatePublicKey);
  auto file = platform::PathFromUtf8(build.UpdateCAFile);
  if (!file) return common::Wrap(file.error(), "read the update CA file");
  auto pem = platform::ReadWholeFile(*file);
  // An unreadable file and an empty one give the same message.
  if (!pem || pem->empty()) {
    return common::Error::New(fmt::format("read the update CA file {}: no certificates", build.UpdateCAFile));
  }
  httpclient::Config config;
  config.ca_pem = std::move(*pem);
  return update::NewWith(build.Version, build.UpdateManifestURL, build.UpdatePublicKey, std::move(config), "");
}

std::string formatCheckedAt(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto since = at.time_since_epoch();
  // Rounds down, not towards zero, so the fraction is never negative: half a second before 1970
  // gives -1 second and 500000000 nanoseconds.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::string out = common::FormatTime(t, "{:%Y-%m-%dT%H:%M:%S}", common::Zone::Local);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // 5000000 nanoseconds are padded to "005000000" and cut to "005". The test for zero above
    // guarantees a digit that is kept.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long offset = platform::LocalOffsetSeconds(t);
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  // An offset of -12600 seconds gives "-03:30"; the sign is split off first so that the division
  // works on a positive number.
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

common::Result<std::string> selfUpdate::backup(std::string_view version) {
  if (conn->Dialect() == db::Dialect::Postgres) return std::string(kOnPostgres);
  auto database = platform::PathFromUtf8(sqlitePath);
  if (!database) return database.error();
  // For a bare file name this is empty, and the backup then goes to the working directory, like
  // the database itself.
  std::filesystem::path folder = database->parent_path();
  auto name = platform::PathFromUtf8(
      fmt::format("veskapp-before-{}-{}.db", version, common::FormatNow("{:%Y%m%d-%H%M%S}", common::Zone::Local)));
  if (!name) return name.error();
  std::string path = platform::PathToUtf8(folder / *name);
  auto done = conn->Exec(kBackupInto, path);
  if (!done) return done.error();
  return path;
}

std::shared_ptr<selfUpdate> newSelfUpdateWith(db::Conn& conn, const Options& options, std::string current,
                                              common::Result<std::unique_ptr<update::Updater>> made) {
  auto self = std::make_shared<selfUpdate>();
  self->conn = &conn;
  self->sqlitePath = options.SQLitePath.empty() ? std::string(kDefaultSQLitePath) : options.SQLitePath;
  self->current = std::move(current);
  // Tested before the updater's own result, so switched-off checks are the reason given even when
  // making it failed too. Neither case stops the program from starting.
  if (!options.UpdateCheck) {
    self->off = std::string(kChecksOff);
  } else if (!made) {
    self->off = "This build cannot update itself: " + made.error().Message() + ".";
  } else {
    self->updater = std::move(*made);
  }
  return self;
}

std::shared_ptr<selfUpdate> newSelfUpdate(db::Conn& conn, const Options& options, const BuildSettings& build) {
  if (!options.UpdateCheck) {
    // The build's settings, CA file included, are not read in this case. The error only fills the
    // parameter; its text is not shown.
    return newSelfUpdateWith(conn, options, build.Version, common::Error::New("update checks are off"));
  }
  return newSelfUpdateWith(conn, options, build.Version, newUpdater(build));
}

void startupCheck(const std::shared_ptr<selfUpdate>& self) {
  if (!self->updater) return;
  // Both tasks hold the service, so neither outlives what it uses.
  std::thread([self] {
    // Calling an empty std::function would throw, and an exception leaving a thread ends the
    // program.
    if (self->removePrevious) self->removePrevious();
  }).detach();
  std::thread([self] {
    update::Status status = self->updater->Status(kMaxAge);
    if (!status.Error.empty()) {
      common::Logf("update check: {}", status.Error);
    } else if (status.Available) {
      common::Logf("veskapp {} is available (this is {}): install it from Utilities", status.Latest, status.Current);
    }
  }).detach();
}

void registerUpdateRoutes(http::Router& router, const std::shared_ptr<selfUpdate>& self) {
  router.Get("/utilities/update", [self](http::Request& request) { return Status(*self, request); });
  router.Post("/utilities/update/install", [self](http::Request& request) { return Install(*self, request); });
}

}  // namespace vesk::app
