// Options: each from its environment variable, overridden by its flag.
#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "platform/reserved_names.hpp"

namespace vesk::app {

Options DefaultOptions() {
  Options o;
  o.ListenAddr = std::string(kDefaultListenAddr);
  o.SQLitePath = std::string(kDefaultSQLitePath);
  o.UpdateCheck = true;
  return o;
}

common::Status checkPathOptions(const Options& options) {
  const std::pair<std::string_view, std::string_view> paths[] = {
      {"-sqlite-path", options.DatabaseURL.empty() ? std::string_view(options.SQLitePath) : std::string_view()},
      {"-sync-to", options.SyncTo},
      {"-sync-from", options.SyncFrom},
  };
  for (const auto& [flag, path] : paths) {
    if (db::NamesPostgres(path)) continue;
    if (auto checked = db::CheckSQLitePath(path); !checked) return common::Wrap(checked.error(), flag);
  }
  // A folder named after a device, or not in UTF-8, would make every
  // documentation page fail.
  if (auto folder = platform::PathFromUtf8(options.DocsDir); !folder) return common::Wrap(folder.error(), "-docs-dir");
  if (auto checked = platform::CheckReservedNames(options.DocsDir); !checked) {
    return common::Wrap(checked.error(), "-docs-dir");
  }
  return {};
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::string envOrDefault(const char* name, std::string_view fallback) {
  std::optional<std::string> value = platform::EnvironmentValue(name);
  if (!value || value->empty()) return std::string(fallback);
  return *value;
}

bool envBoolOrDefault(const char* name, bool fallback) {
  std::optional<std::string> value = platform::EnvironmentValue(name);
  if (!value || value->empty()) return fallback;
  return ParseBool(*value).value_or(fallback);
}

FlagSet BindFlags() {
  const Options defaults = DefaultOptions();
  FlagSet set;
  auto text = [&](std::string_view name, const char* env, std::string Options::*field, std::string_view help,
                  bool mask = false) {
    set.options_.*field = envOrDefault(env, defaults.*field);
    set.flags_.push_back({name, help, field, nullptr, set.options_.*field, false, mask});
  };
  auto boolean = [&](std::string_view name, const char* env, bool Options::*field, std::string_view help) {
    set.options_.*field = env ? envBoolOrDefault(env, defaults.*field) : defaults.*field;
    set.flags_.push_back({name, help, nullptr, field, {}, set.options_.*field, false});
  };
  text("listen-addr", "LISTEN_ADDR", &Options::ListenAddr, "HTTP listen address");
  text("sqlite-path", "SQLITE_PATH", &Options::SQLitePath,
       "path to SQLite database file (ignored when -database-url is set)", true);
  text("database-url", "DATABASE_URL", &Options::DatabaseURL,
       "PostgreSQL connection string (e.g. postgres://user:password@localhost:5432/vesk?sslmode=require); when set, "
       "uses Postgres instead of SQLite",
       true);
  boolean("allow-json-save", "ALLOW_JSON_SAVE", &Options::AllowJSONSave,
          "enable the Jira JSON save endpoint (/jira/json/export)");
  text("sync-to", "SYNC_TO", &Options::SyncTo,
       "one-shot: copy the active database up to this target (postgres:// URL or SQLite path) with upsert/merge, "
       "then exit",
       true);
  text("sync-from", "SYNC_FROM", &Options::SyncFrom,
       "one-shot: copy from this source (postgres:// URL or SQLite path) into the active database with "
       "upsert/merge, then exit",
       true);
  text("docs-dir", "DOCS_DIR", &Options::DocsDir,
       "directory holding CHANGELOG.md and the other markdown docs served by /changelog and /knowledge/*; when "
       "unset, the working directory, the binary's directory and the share directories are searched");
  boolean("update-check", "UPDATE_CHECK", &Options::UpdateCheck,
          "ask the update server built into this binary for a newer release (Utilities shows it and installs it); "
          "a build without one never asks");
  boolean("version", nullptr, &Options::PrintVersion, "print the version and exit");
  return set;
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      problem_ = "bad flag syntax: " + arg;
      return Outcome::Malformed;
    }
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return Outcome::Help;
      problem_ = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::Malformed;
    }
    if (flag->boolean != nullptr) {
      bool on = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          problem_ = fmt::format("invalid boolean value {} for -{}: parse error", common::Quote(*value), name);
          return Outcome::Malformed;
        }
        on = *parsed;
      }
      options_.*(flag->boolean) = on;
      continue;
    }
    if (!value) {
      if (i >= args.size()) {
        problem_ = fmt::format("flag needs an argument: -{}", name);
        return Outcome::Malformed;
      }
      value = args[i++];
    }
    options_.*(flag->text) = *value;
  }
  return Outcome::Run;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Flag* f : sorted) {
    out += fmt::format("  -{}{}\n    \t{}", f->name, f->text ? " string" : "", f->help);
    if (f->text && !f->default_text.empty()) {
      out += fmt::format(" (default {})",
                         common::Quote(f->mask ? common::MaskPassword(f->default_text) : f->default_text));
    } else if (f->boolean && f->default_bool) {
      out += " (default true)";
    }
    out += '\n';
  }
  return out;
}

}  // namespace vesk::app
