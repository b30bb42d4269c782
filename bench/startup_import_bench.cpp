// The first start with both catalog files beside the program, measured two
// ways, each beside its floor in the same run (runs alternate):
//
// - in process: `app::importCatalogsFrom` on a fresh SQLite file (schema
//   made, nothing stored; open and schema untimed) with the data set's two
//   files in the folder: both read, parsed, checked and stored, then the
//   link table rebuilt and counted. Its floor: the very rows that import
//   stored (requirements, Security NFRs, link rows, read back from its
//   database) inserted into another fresh file through the sqlite3 C API,
//   one prepared statement per table, in one transaction.
// - the program: build/veskapp started in a fresh folder holding (a hard
//   link to) it and the two files, from the fork until "/health" answers 200,
//   minus nothing. Its floor: the same program started in a folder without
//   the files, plus the C API insert above.
// - a restart: the same program started without the files on the database
//   that a start with them left (catalogs and links in place, nothing to
//   import or rebuild), until "/health" answers. Its floor: the start in a
//   folder without the files, on a fresh database.
//
//   build/bench/startup_import_bench [runs=7] [scales=1,10] [program=build/veskapp]
//
// A program of "-" measures the import in process only (for a profiler).
//
// Target: the import and the first start each within 3 times its floor at 1x
// (1,200 requirements and 2,000 Security NFRs; 10x is ten times both); the
// restart within 2 times its floor at 1x and 10x.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/catalog_import.hpp"
#include "bench_support.hpp"
#include "catalog_data.hpp"
#include "db/db.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRequirementColumns =
    "source_key, control_id, control_type, name, family, in_low, in_moderate, in_high, in_privacy, "
    "mapping_baselines_json, threats_json, confidentiality_status, integrity_status, availability_status, "
    "justification, potentially_common_inheritable, requirements, discussion, appendix_json";
constexpr const char* kNFRColumns =
    "record_key, nfr_id, summary, issue_type, description, nist_mapping, additional_details, implementation, "
    "domain, weight";
constexpr const char* kLinkColumns =
    "nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, mapping_control_id, control_id, control_name, "
    "control_family, matched";

struct Table {
  const char* name;
  const char* columns;
  int column_count;
};
constexpr Table kTables[] = {
    {"vesk_controls", kRequirementColumns, 19},
    {"security_nfrs", kNFRColumns, 10},
    {"security_nfr_control_links", kLinkColumns, 10},
};

// One stored value as the import left it: an integer or a text.
struct Cell {
  bool integer = false;
  sqlite3_int64 number = 0;
  std::string text;
};
using TableRows = std::vector<std::vector<Cell>>;
using vesk::bench::ThreadCpuMs;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "startup_import_bench: %s\n", what.c_str());
  std::exit(1);
}

void RemoveDatabase(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
}

// A fresh database file holding the schema and nothing else.
std::unique_ptr<vesk::db::Conn> FreshDatabase(const fs::path& path) {
  RemoveDatabase(path);
  auto opened = vesk::db::OpenSQLite(path.string());
  if (!opened) Fail(opened.error().Message());
  return std::move(*opened);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A wait and the processor time spent in it (this thread's, or the started
// program's whole): on a machine shared with others the steadier figure.
struct Timing {
  double ms = 0;
  double cpu_ms = 0;
  bool linked = false;  // the program's log says it rebuilt the links
};

// The import as the start runs it; fails the benchmark unless it imported
// both files and linked them.
Timing TimeImport(const fs::path& db_path, const fs::path& folder, std::size_t requirements, std::size_t nfrs) {
  auto conn = FreshDatabase(db_path);
  std::vector<std::string> lines;
  const double cpu = ThreadCpuMs();
  auto start = std::chrono::steady_clock::now();
  auto s = vesk::app::importCatalogsFrom(*conn, folder.string(), [&](std::string_view l) { lines.emplace_back(l); });
  const Timing t{Since(start), ThreadCpuMs() - cpu};
  if (!s) Fail(s.error().Message());
  const std::string want[] = {fmt::format("catalog files: imported {} records from ", requirements),
                              fmt::format("catalog files: imported {} records from ", nfrs), "catalog files: linked "};
  if (lines.size() != 3) Fail(fmt::format("{} log lines, not 3", lines.size()));
  for (std::size_t i = 0; i < 3; ++i) {
    if (!lines[i].starts_with(want[i])) Fail("unexpected log line: " + lines[i]);
  }
  (void)conn->Close();
  return t;
}

sqlite3* OpenRaw(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Fail(fmt::format("open {}", path.string()));
  }
  sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  return db;
}

// Every row of the three tables, in the order the database holds them.
std::vector<TableRows> StoredRows(const fs::path& db_path) {
  sqlite3* db = OpenRaw(db_path);
  std::vector<TableRows> out;
  for (const Table& t : kTables) {
    TableRows rows;
    sqlite3_stmt* stmt = nullptr;
    std::string sql = fmt::format("SELECT {} FROM {} ORDER BY id", t.columns, t.name);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<Cell> row(static_cast<std::size_t>(t.column_count));
      for (int c = 0; c < t.column_count; ++c) {
        Cell& cell = row[static_cast<std::size_t>(c)];
        if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
          cell.integer = true;
          cell.number = sqlite3_column_int64(stmt, c);
        } else {
          const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          cell.text.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    out.push_back(std::move(rows));
  }
  sqlite3_close_v2(db);
  return out;
}

// The same rows through the C API, one transaction, one statement per table.
Timing TimeFloor(const fs::path& db_path, const std::vector<TableRows>& tables) {
  (void)FreshDatabase(db_path)->Close();
  sqlite3* db = OpenRaw(db_path);
  const double cpu = ThreadCpuMs();
  auto start = std::chrono::steady_clock::now();
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
  for (std::size_t t = 0; t < tables.size(); ++t) {
    std::string marks;
    for (int c = 0; c < kTables[t].column_count; ++c) marks += c == 0 ? "?" : ", ?";
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", kTables[t].name, kTables[t].columns, marks);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    for (const auto& row : tables[t]) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        const Cell& cell = row[c];
        const int i = static_cast<int>(c) + 1;
        if (cell.integer) {
          sqlite3_bind_int64(stmt, i, cell.number);
        } else {
          sqlite3_bind_text64(stmt, i, cell.text.data(), cell.text.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) Fail(sqlite3_errmsg(db));
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
  const Timing t{Since(start), ThreadCpuMs() - cpu};
  sqlite3_close_v2(db);
  return t;
}

// A port on the loopback that nothing listens on just now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Fail("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether GET /health on 127.0.0.1:port answers 200 now.
bool HealthAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
      ok = n >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

// Starts `program` from a fresh folder beside `files` (none for an empty
// folder) on `database` (none for a fresh one in the folder) and returns the
// milliseconds until "/health" answers; with files, fails unless the log
// says both were imported.
Timing TimeStart(const fs::path& program, const fs::path& root, const fs::path* files,
                 const fs::path* database = nullptr) {
  const fs::path folder = root / "start";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const fs::path exe = folder / "veskapp";
  fs::create_hard_link(program, exe, ec);
  if (ec) fs::copy_file(program, exe);
  if (files != nullptr) {
    for (const char* name : {"nist_requirements.json", "security_nfrs.json"}) {
      fs::create_hard_link(*files / name, folder / name, ec);
      if (ec) fs::copy_file(*files / name, folder / name);
    }
  }
  const std::string port = std::to_string(FreePort());
  const std::string listen = "127.0.0.1:" + port;
  const std::string db = (database != nullptr ? *database : folder / "veskapp.db").string();
  const std::string log = (folder / "log").string();
  auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(exe.c_str(), exe.c_str(), "-listen-addr", listen.c_str(), "-sqlite-path", db.c_str(), "-update-check=false",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int port_number = std::stoi(port);
  while (!HealthAnswers(port_number)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) Fail("the program ended before it answered; see " + log);
    if (Since(start) > 120000) Fail("the program did not answer within 2 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double ms = Since(start);
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto cpu_ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  Timing t{ms, cpu_ms(usage.ru_utime) + cpu_ms(usage.ru_stime)};
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  t.linked = text.find("catalog files: linked ") != std::string::npos;
  if (files != nullptr && (text.find("catalog files: imported ") == std::string::npos || !t.linked)) {
    Fail("the program did not import both files; see " + log);
  }
  fs::remove_all(folder, ec);
  return t;
}

Timing Median(const std::vector<Timing>& runs) {
  std::vector<double> ms, cpu_ms;
  for (const Timing& t : runs) {
    ms.push_back(t.ms);
    cpu_ms.push_back(t.cpu_ms);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  return Timing{ms[ms.size() / 2], cpu_ms[cpu_ms.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::vector<int> scales = vesk::bench::Scales(argc > 2 ? argv[2] : "1,10");
  fs::path program =
      argc > 3 ? fs::path(argv[3]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "veskapp";
  const bool in_process_only = program == "-";
  if (!in_process_only && !fs::exists(program)) Fail("no program at " + program.string());
  if (!in_process_only) program = fs::absolute(program);
  const fs::path root = fs::temp_directory_path() / fmt::format("vesk-startup-import-{}", ::getpid());
  fs::create_directories(root);
  std::printf("medians of %d runs; milliseconds of wall-clock time, and on the line below of processor time\n", runs);
  std::printf("%-6s %11s | %8s %8s %6s | %8s %8s %8s %6s | %8s %6s %s\n", "scale", "file bytes", "import", "floor",
              "ratio", "start", "no files", "floor", "ratio", "restart", "ratio", "relinked");
  for (int scale : scales) {
    const vesk::bench::DataSetSize size = vesk::bench::DataSetSize{}.Times(scale);
    const vesk::bench::DataSet data = vesk::bench::MakeDataSet(size);
    const fs::path folder = root / fmt::format("x{}", scale);
    fs::create_directories(folder);
    if (auto s = vesk::bench::WriteCatalogFiles(data, folder); !s) Fail(s.error().Message());
    const auto file_bytes =
        fs::file_size(folder / "nist_requirements.json") + fs::file_size(folder / "security_nfrs.json");
    const fs::path db_path = root / fmt::format("x{}.db", scale);

    // One import untimed, for the floor's rows and to warm the page cache.
    TimeImport(db_path, folder, data.requirements.size(), data.nfrs.size());
    const std::vector<TableRows> rows = StoredRows(db_path);
    if (rows[2].size() != data.links.size()) Fail("the import's link rows are not the data set's");

    // The database that restarts open: what a first start with the files left.
    const fs::path restart_db = root / fmt::format("x{}-restart.db", scale);
    if (!in_process_only) TimeStart(program, root, &folder, &restart_db);

    std::vector<Timing> waits, floors, starts, empty_starts, restarts;
    int relinked = 0;
    for (int r = 0; r < runs; ++r) {
      waits.push_back(TimeImport(db_path, folder, data.requirements.size(), data.nfrs.size()));
      floors.push_back(TimeFloor(db_path, rows));
      starts.push_back(in_process_only ? Timing{} : TimeStart(program, root, &folder));
      empty_starts.push_back(in_process_only ? Timing{} : TimeStart(program, root, nullptr));
      restarts.push_back(in_process_only ? Timing{} : TimeStart(program, root, nullptr, &restart_db));
      relinked += restarts.back().linked ? 1 : 0;
    }
    const Timing wait = Median(waits), floor = Median(floors);
    const Timing start = Median(starts), empty_start = Median(empty_starts), restart = Median(restarts);
    auto line = [&](const char* label, double w, double f, double s, double e, double re, const std::string& note) {
      std::printf("%-6s %11llu | %8.1f %8.1f %6.2f | %8.1f %8.1f %8.1f %6.2f | %8.1f %6.2f %s\n", label,
                  static_cast<unsigned long long>(file_bytes), w, f, w / f, s, e, e + f,
                  in_process_only ? 0.0 : s / (e + f), re, in_process_only ? 0.0 : re / e, note.c_str());
    };
    const std::string label = fmt::format("{}x", scale);
    line(label.c_str(), wait.ms, floor.ms, start.ms, empty_start.ms, restart.ms,
         fmt::format("{} of {}", relinked, runs));
    line("  cpu", wait.cpu_ms, floor.cpu_ms, start.cpu_ms, empty_start.cpu_ms, restart.cpu_ms, "");
    std::fflush(stdout);
    RemoveDatabase(db_path);
    RemoveDatabase(restart_db);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
