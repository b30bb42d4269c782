// The start-up import of the catalog files: against a temporary folder, and
// through the real executable started by a symbolic link.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/catalog_import.hpp"
#include "db/db.hpp"
#include "support/database_fixture.hpp"
#include "support/process.hpp"

namespace vesk::app {
namespace {

using testing::Engine;
using Texts = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr std::string_view kRequirements =
    R"({"AC-2": {"nist": {"control_id": "AC-2", "name": "Account Management"}},
        "AC-3": {"nist": {"control_id": "AC-3", "name": "Access Enforcement"}}})";
constexpr std::string_view kNFRs =
    R"({"1": {"Summary": "Accounts", "NIST Mapping": "AC-2, SC-7"}, "2": {"Summary": "No mapping"}})";

void Write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class CatalogImport : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (!conn_) return;
    folder_ = fs::path(temp_->dir().empty() ? fs::temp_directory_path().string() : temp_->dir()) /
              fmt::format("catalogs_{}", ::getpid());
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  common::Status Import() {
    log_.clear();
    return importCatalogsFrom(*conn_, folder_.string(), [&](std::string_view line) { log_.emplace_back(line); });
  }

  std::int64_t Count(std::string_view table) {
    std::int64_t n = -1;
    EXPECT_TRUE(conn_->QueryRow("SELECT COUNT(*) FROM " + std::string(table)).Scan(n).ok());
    return n;
  }

  void Seed(std::string_view table) {
    auto done =
        table == "vesk_controls"
            ? conn_->Exec(
                  "INSERT INTO vesk_controls (control_id, name, family, mapping_baselines_json, "
                  "threats_json) VALUES ('SC-7', 'Boundary Protection', 'SC', '{}', '[]')")
            : conn_->Exec("INSERT INTO security_nfrs (record_key, summary, nist_mapping) VALUES ('9', 'S', 'SC-7')");
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }

  std::string Path(std::string_view file) const { return (folder_ / file).string(); }

  fs::path folder_;
  Texts log_;
};

INSTANTIATE_TEST_SUITE_P(Engines, CatalogImport, testing::kBothEngines, testing::EngineParamName);

TEST_P(CatalogImport, ImportsBothFilesIntoEmptyCatalogsThenLinks) {
  Write(folder_ / "nist_requirements.json", kRequirements);
  Write(folder_ / "security_nfrs.json", kNFRs);
  auto s = Import();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(log_, (Texts{
                      "catalog files: imported 2 records from " + Path("nist_requirements.json"),
                      "catalog files: imported 2 records from " + Path("security_nfrs.json"),
                      "catalog files: linked 1 requirement references, 1 not in the catalog",
                  }));
  EXPECT_EQ(Count("security_nfr_control_links"), 3);
}

TEST_P(CatalogImport, ImportsOnlyTheEmptyCatalogAndStillLinks) {
  Seed("vesk_controls");
  Write(folder_ / "nist_requirements.json", "not even JSON");
  Write(folder_ / "security_nfrs.json", kNFRs);
  auto s = Import();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(log_, (Texts{
                      "catalog files: imported 2 records from " + Path("security_nfrs.json"),
                      "catalog files: linked 1 requirement references, 1 not in the catalog",
                  }));
  EXPECT_EQ(Count("vesk_controls"), 1);
}

// Catalogs that hold data are never imported; their links are rebuilt only
// when the last completed rebuild did not see the catalogs as they stand.
TEST_P(CatalogImport, CatalogsWithDataAreNotImportedAndRelinkedOnlyWhenTheirLinksAreNotCurrent) {
  Seed("vesk_controls");
  Seed("security_nfrs");
  const std::string linked_one = "catalog files: linked 1 requirement references, 0 not in the catalog";
  struct Start {
    std::string_view what;
    bool files;
    std::string before;  // a change stored without its rebuild, as a killed process leaves it
    Texts log;
  };
  const Start starts[] = {
      {"no rebuild yet", false, "", {linked_one}},
      {"nothing changed since", false, "", {}},
      {"nothing changed, files beside", true, "", {}},
      {"an NFR changed since",
       true,
       "UPDATE security_nfrs SET nist_mapping = 'SC-7, ZZ-1'",
       {"catalog files: linked 1 requirement references, 1 not in the catalog"}},
      {"nothing changed since that", true, "", {}},
      {"a requirement changed since",
       false,
       "UPDATE vesk_controls SET name = 'Renamed'",
       {"catalog files: linked 1 requirement references, 1 not in the catalog"}},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.what);
    if (start.files) {
      Write(folder_ / "nist_requirements.json", kRequirements);
      Write(folder_ / "security_nfrs.json", kNFRs);
    }
    if (!start.before.empty()) {
      ASSERT_TRUE(conn_->Exec(start.before).ok());
    }
    auto s = Import();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(log_, start.log);
    EXPECT_EQ(Count("vesk_controls"), 1);
    EXPECT_EQ(Count("security_nfrs"), 1);
  }
  std::string name;
  ASSERT_TRUE(conn_->QueryRow("SELECT control_name FROM security_nfr_control_links WHERE matched = 1").Scan(name).ok());
  EXPECT_EQ(name, "Renamed");
}

// A kill, or a failure, between a catalog's commit and its rebuild's commit
// leaves links of the old catalogs; the next start must mend them without
// any import.
TEST_P(CatalogImport, MendsLinksThatAFailedRebuildLeftBehind) {
  Seed("vesk_controls");
  Seed("security_nfrs");
  ASSERT_TRUE(Import().ok());
  ASSERT_TRUE(
      conn_
          ->Exec(GetParam() == Engine::SQLite
                     ? "CREATE TRIGGER injected BEFORE INSERT ON security_nfr_control_links "
                       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"
                     : "ALTER TABLE security_nfr_control_links ADD CONSTRAINT injected CHECK (nfr_key = '') NOT VALID")
          .ok());
  ASSERT_TRUE(conn_->Exec("UPDATE security_nfrs SET record_key = '10'").ok());
  auto failed = Import();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("link the NFRs to the requirements: ")) << failed.error().Message();
  ASSERT_TRUE(conn_
                  ->Exec(GetParam() == Engine::SQLite
                             ? "DROP TRIGGER injected"
                             : "ALTER TABLE security_nfr_control_links DROP CONSTRAINT injected")
                  .ok());
  std::string key;
  ASSERT_TRUE(conn_->QueryRow("SELECT nfr_key FROM security_nfr_control_links").Scan(key).ok());
  ASSERT_EQ(key, "9");  // the links of the catalogs before the change
  auto s = Import();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(log_, (Texts{"catalog files: linked 1 requirement references, 0 not in the catalog"}));
  ASSERT_TRUE(conn_->QueryRow("SELECT nfr_key FROM security_nfr_control_links").Scan(key).ok());
  EXPECT_EQ(key, "10");
  EXPECT_EQ(Count("security_nfr_control_links"), 1);
}

// Links that no completed rebuild of this database made are mended at its
// first start, without any import.
TEST_P(CatalogImport, MendsStaleLinksAtTheFirstStart) {
  Seed("vesk_controls");
  Seed("security_nfrs");
  auto stale = conn_->Exec(
      "INSERT INTO security_nfr_control_links (nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, "
      "mapping_control_id, control_id, control_name, control_family, matched) "
      "VALUES ('gone', '', 'Deleted NFR', '', 'AC-9', 'AC-9', 'AC-9', 'Deleted', 'AC', 1)");
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  auto s = Import();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::string key;
  ASSERT_TRUE(conn_->QueryRow("SELECT nfr_key FROM security_nfr_control_links").Scan(key).ok());
  EXPECT_EQ(key, "9");
  EXPECT_EQ(Count("security_nfr_control_links"), 1);
}

TEST_P(CatalogImport, MissingFilesAreNamedWithTheirEditorPages) {
  auto s = Import();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::string folder = folder_.string();
  EXPECT_EQ(log_, (Texts{
                      "catalog files: nist_requirements.json is not beside the binary in " + folder +
                          "; import it with Import JSON in the Requirement Editor",
                      "catalog files: security_nfrs.json is not beside the binary in " + folder +
                          "; import it with Import JSON in the Security NFR Editor",
                      "catalog files: linked 0 requirement references, 0 not in the catalog",
                  }));
}

TEST_P(CatalogImport, ARefusedFileIsReportedAndTheOtherStillImports) {
  Write(folder_ / "nist_requirements.json", kRequirements);
  Write(folder_ / "security_nfrs.json", R"({"1": {"Summary": ""}})");
  auto s = Import();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            Path("security_nfrs.json") +
                " was not imported: not a Security NFR catalog file: none of its 1 entries is a Security NFR with a "
                "Summary (is it the NIST requirement file?)");
  EXPECT_EQ(log_, (Texts{
                      "catalog files: imported 2 records from " + Path("nist_requirements.json"),
                      "catalog files: linked 0 requirement references, 0 not in the catalog",
                  }));
  EXPECT_EQ(Count("security_nfrs"), 0);
}

TEST_P(CatalogImport, EveryFailureBecomesOneLineOfTheError) {
  fs::create_directories(folder_ / "nist_requirements.json");  // a folder cannot be read as a file
  Write(folder_ / "security_nfrs.json", "[]");
  auto s = Import();
  ASSERT_FALSE(s.ok());
  auto newline = s.error().Message().find('\n');
  ASSERT_NE(newline, std::string::npos) << s.error().Message();
  EXPECT_TRUE(s.error().Message().starts_with("read " + Path("nist_requirements.json") + ": ")) << s.error().Message();
  EXPECT_TRUE(s.error()
                  .Message()
                  .substr(newline + 1)
                  .starts_with(Path("security_nfrs.json") + " was not imported: not a Security NFR catalog file: "))
      << s.error().Message();
  EXPECT_EQ(log_, (Texts{"catalog files: linked 0 requirement references, 0 not in the catalog"}));
}

// A port that is taken for the life of the object, so that the server
// stops with status 1 right after its start-up import.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CatalogImportBesideBinary, LooksBesideTheTargetOfASymbolicLink) {
  std::string program = testing::VeskappPath();
  if (program.empty() || !fs::exists(program)) GTEST_SKIP() << "VESKAPP is not set";
  fs::path target = fs::canonical(program);
  fs::path dir = fs::temp_directory_path() / fmt::format("vesk_catalog_link_{}", ::getpid());
  fs::create_directories(dir);
  fs::path link = dir / "veskapp";
  fs::create_symlink(target, link);
  TakenPort taken;

  testing::ProcessOptions options;
  options.cwd = dir.string();
  options.env = {{"LISTEN_ADDR", fmt::format("127.0.0.1:{}", taken.port())},
                 {"SQLITE_PATH", (dir / "veskapp.db").string()},
                 {"DATABASE_URL", std::nullopt},
                 {"SYNC_TO", std::nullopt},
                 {"SYNC_FROM", std::nullopt},
                 {"UPDATE_CHECK", "false"}};
  testing::ProcessResult result = testing::RunProcess(link.string(), {}, options);
  fs::remove_all(dir);

  EXPECT_EQ(result.exit_code, 1) << result.err;
  std::string folder = target.parent_path().string();
  EXPECT_NE(result.err.find("catalog files: imported 424 records from " + folder + "/nist_requirements.json\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("catalog files: security_nfrs.json is not beside the binary in " + folder +
                            "; import it with Import JSON in the Security NFR Editor\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("catalog files: linked 0 requirement references, 0 not in the catalog\n"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace vesk::app
