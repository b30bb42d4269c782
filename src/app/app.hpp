// The life of the process: options from the environment and the command
// line, then version, one-shot copy or serving.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vesk::httpclient {
class Client;
}

namespace vesk::app {

// The server options. Passed by value; final once the command line is parsed.
struct Options {
  std::string ListenAddr;
  std::string SQLitePath;
  std::string DatabaseURL;
  bool AllowJSONSave = false;
  std::string SyncTo;
  std::string SyncFrom;
  std::string DocsDir;
  bool UpdateCheck = false;
  bool PrintVersion = false;
};

inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:8080";
inline constexpr std::string_view kDefaultSQLitePath = "veskapp.db";

Options DefaultOptions();

// What is fixed when the program is built. src/main.cpp fills it from the
// build's configuration; a test's own main may fill it otherwise.
struct BuildSettings {
  std::string Version = {};            // the release version that -version prints
  std::string UpdateManifestURL = {};  // the signed manifest's https address; empty: no update server
  std::string UpdatePublicKey = {};    // the update signer's Ed25519 key, standard base64
  // Test builds only: a PEM file of the certificates the updater trusts in
  // place of the system's; empty: the system's.
  std::string UpdateCAFile = {};
};

// Parts of the process that only a test build's own main puts in place;
// src/main.cpp passes none, and no option, variable or build setting fills
// them.
struct TestSeams {
  // Makes the HTTP client of each Jira connector request; none: the guarded
  // client of newJiraHTTPClient with the system's resolver, dialer and CAs.
  std::function<std::shared_ptr<const httpclient::Client>()> jira_clients = nullptr;
};

// The environment variable's value when it is set and not empty, else the default.
std::string envOrDefault(const char* name, std::string_view fallback);
// The environment variable read as a boolean when it is not empty and reads
// as one ("1", "t", "TRUE", "false", ...), else the default.
bool envBoolOrDefault(const char* name, bool fallback);

// Reads "1", "t", "T", "TRUE", "true", "True" and their false twins.
std::optional<bool> ParseBool(std::string_view text);

// The command-line flags of the process, each bound to its option with the
// environment's value as its default.
class FlagSet {
 public:
  enum class Outcome { Run, Help, Malformed };

  // Reads the arguments that follow the program name: a flag is its name
  // after one or two dashes; a text flag takes the next argument or the text
  // after "="; a boolean flag alone is true and takes a value only after "=".
  // Reading stops at the first argument that is not a flag, or after "--".
  Outcome Parse(const std::vector<std::string>& args);

  const Options& options() const { return options_; }
  // For Outcome::Malformed: one line naming the problem.
  const std::string& problem() const { return problem_; }

  // "Usage of <program>:" and one entry per flag in name order. Passwords in
  // defaults that came from the environment are masked.
  std::string Usage(std::string_view program) const;

 private:
  friend FlagSet BindFlags();
  struct Flag {
    std::string_view name;
    std::string_view help;
    std::string Options::*text = nullptr;
    bool Options::*boolean = nullptr;
    std::string default_text;
    bool default_bool = false;
    bool mask = false;
  };
  FlagSet() = default;
  const Flag* Find(std::string_view name) const;
  Options options_;
  std::vector<Flag> flags_;
  std::string problem_;
};

// The options bound from the environment, as flags ready to parse the
// command line.
FlagSet BindFlags();

// The whole process after the command line: returns the error that ends it
// with status 1, or success for status 0.
common::Status Run(Options options, const BuildSettings& build, const TestSeams& seams = {});

// The entry point's body: returns the process exit status.
int Main(int argc, char** argv, const BuildSettings& build, const TestSeams& seams = {});

}  // namespace vesk::app
