// The self-update service: the updater made from the build's settings, its
// start-up tasks, the status and install endpoints and the pre-update backup.
//
//   auto self = newSelfUpdate(conn, options, build);
//   registerUpdateRoutes(router, self);   // GET /utilities/update, POST .../install
//   startupCheck(self);                   // background: .old removal, first check
//   serve(listen, router, self->restart); // an install queues its Swap here
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "common/error.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "update/update.hpp"

namespace vesk::app {

// update::New with the build's version, manifest address and key; with a CA
// file set, the updater's client trusts its certificates in place of the
// system's ("read the update CA file %s: %s" when it cannot be read).
common::Result<std::unique_ptr<update::Updater>> newUpdater(const BuildSettings& build);

struct selfUpdate {
  std::unique_ptr<update::Updater> updater;  // none: updates are off, `off` says why
  std::string off;
  std::string current;  // the running release version
  db::Conn* conn = nullptr;
  std::string sqlitePath;  // the effective SQLite path
  RestartQueue restart;
  // The install try-lock: taken for an install, given back after a failure,
  // kept for the rest of the process after a success.
  std::atomic<bool> installing{false};
  // The first of the start-up tasks; tests put a stand-in here.
  std::function<void()> removePrevious = update::RemovePrevious;
  // Tests hold an install here, between its download and its backup; none
  // in the program.
  std::function<void()> downloaded;

  // The database copied beside its file as "veskapp-before-VERSION-YYYYMMDD-HHMMSS.db"
  // (its path returned), or on PostgreSQL the note "none (PostgreSQL: back it up with pg_dump)".
  common::Result<std::string> backup(std::string_view version);
};

// The service over `conn` (which must outlive it) with the updater made
// from `build`, or none with the reason when checks are off or the build's
// settings are unusable.
std::shared_ptr<selfUpdate> newSelfUpdate(db::Conn& conn, const Options& options, const BuildSettings& build);
// The same with the updater (or the failure to make it) given.
std::shared_ptr<selfUpdate> newSelfUpdateWith(db::Conn& conn, const Options& options, std::string current,
                                              common::Result<std::unique_ptr<update::Updater>> made);

// With an updater, starts the removal of the previous program and the first
// check on tasks of their own and returns at once; without one, nothing.
void startupCheck(const std::shared_ptr<selfUpdate>& self);

// GET "/utilities/update" and POST "/utilities/update/install".
void registerUpdateRoutes(http::Router& router, const std::shared_ptr<selfUpdate>& self);

// "checked_at" as RFC 3339 in local time with its offset and up to nine
// fractional digits, trailing zeros dropped.
std::string formatCheckedAt(std::chrono::system_clock::time_point at);

}  // namespace vesk::app
