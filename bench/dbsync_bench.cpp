// The one-shot database copy over loopback: 1,200 requirements, 2,000
// Security NFRs, 10,000 link rows and stored documents, copied SQLite ->
// PostgreSQL and back with dbsync::Sync. Every copy runs in a child process
// of its own into a fresh target, so that its peak memory is its own; the
// time is Sync alone (both databases already open).
//
//   build/bench/dbsync_bench [runs=3]      (needs VESK_TEST_POSTGRES_URL)
//
// Targets: under 5 s each way with 500 documents of 100 KiB; with 2,000
// documents the peak within 16 MiB of the peak with 200 (one row held at a
// time); 200 documents of 1 MiB peak under 64 MiB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "dbsync/dbsync.hpp"
#include "support/temp_database.hpp"

namespace {

using vesk::testing::Engine;
using vesk::testing::TempDatabase;

constexpr int kFamilies = 20;
constexpr int kRequirements = 1200;
constexpr int kNFRs = 2000;
constexpr int kLinksPerNFR = 5;  // 10,000 link rows
constexpr const char* kFamilyCodes[kFamilies] = {"AC", "AT", "AU", "CA", "CM", "CP", "IA", "IR", "MA", "MP",
                                                 "PE", "PL", "PM", "PS", "PT", "RA", "SA", "SC", "SI", "SR"};

std::string RequirementID(int i) { return fmt::format("{}-{}", kFamilyCodes[i % kFamilies], i / kFamilies + 1); }

void Must(const vesk::common::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().Message().c_str());
    std::exit(1);
  }
}

template <class T>
T Must(vesk::common::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// A SQLite file holding the catalogs, the links and `documents` documents of
// about `document_bytes` each.
void MakeSource(const std::string& path, int documents, std::size_t document_bytes) {
  auto conn = Must(vesk::db::Open(path), "open source");
  auto tx = Must(conn->Begin(), "begin");
  vesk::bench::Sequence seq;
  std::string text(900, 'x');
  auto req = Must(tx.Prepare("INSERT INTO vesk_controls (source_key, control_id, control_type, name, family, in_low, "
                             "in_moderate, in_high, mapping_baselines_json, threats_json, requirements, discussion) "
                             "VALUES (?, ?, 'Control', ?, ?, ?, ?, 1, '{\"High\":[\"x\"]}', '[\"T1\"]', ?, ?)"),
                  "prepare requirements");
  for (int i = 0; i < kRequirements; ++i) {
    std::string id = RequirementID(i);
    (void)Must(req.Exec({id, id, "Requirement " + id, id.substr(0, 2), static_cast<int>(seq.Next(2)),
                         static_cast<int>(seq.Next(2)), text, text}),
               "insert requirement");
  }
  auto nfr = Must(tx.Prepare("INSERT INTO security_nfrs (record_key, nfr_id, summary, description, nist_mapping, "
                             "domain, weight) VALUES (?, ?, ?, ?, ?, 'Access', ?)"),
                  "prepare nfrs");
  auto link = Must(tx.Prepare("INSERT INTO security_nfr_control_links (nfr_key, nfr_id, nfr_summary, nfr_domain, "
                              "nist_mapping_raw, mapping_control_id, control_id, control_name, control_family, "
                              "matched) VALUES (?, ?, ?, 'Access', ?, ?, ?, ?, ?, 1)"),
                   "prepare links");
  for (int i = 0; i < kNFRs; ++i) {
    std::string key = std::to_string(i + 1);
    std::vector<std::string> ids;
    for (int k = 0; k < kLinksPerNFR; ++k) ids.push_back(RequirementID(static_cast<int>(seq.Next(kRequirements))));
    std::string mapping = fmt::format("{}", fmt::join(ids, ", "));
    std::string summary = "Security requirement " + key + " of the organisation";
    (void)Must(nfr.Exec({key, "NFR-" + key, summary, text, mapping, 1 + static_cast<int>(seq.Next(5))}),
               "insert nfr");
    for (const auto& id : ids) {
      (void)Must(link.Exec({key, "NFR-" + key, summary, mapping, id, id, "Requirement " + id, id.substr(0, 2)}),
                 "insert link");
    }
  }
  auto doc = Must(tx.Prepare("INSERT INTO stored_json_documents (name, source, content_json, created_at) "
                             "VALUES (?, 'jira', ?, '2026-12-16T10:00:00Z')"),
                  "prepare documents");
  std::string body(document_bytes, 'a');
  for (int i = 0; i < documents; ++i) {
    for (std::size_t p = 0; p < body.size(); p += 97) body[p] = static_cast<char>('a' + seq.Next(26));
    std::string content = "{\"issues\":\"" + body + "\"}";
    (void)Must(doc.Exec({fmt::format("jira_snapshot_{}.json", i), content}), "insert document");
  }
  Must(tx.Commit(), "commit");
}

struct Figures {
  double ms = 0;
  long peak_kib = 0;
  long long rows = 0;
  bool ok = false;
};

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One copy in a child: opens both databases there (no connection crosses
// the fork), times Sync and reports through a pipe.
Figures CopyInChild(const std::string& source, const std::string& target) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Figures f;
    auto from = vesk::db::Open(source);
    auto to = vesk::db::Open(target);
    if (from && to) {
      vesk::dbsync::Report report;
      auto start = std::chrono::steady_clock::now();
      auto s = vesk::dbsync::Sync(**from, **to, report);
      f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      f.rows = report.Total();
      f.ok = s.ok();
      if (!s) std::fprintf(stderr, "sync: %s\n", s.error().Message().c_str());
    }
    f.peak_kib = PeakKib();
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) std::exit(1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!f.ok) std::exit(1);
  return f;
}

struct Summary {
  double median_ms = 0;
  double best_ms = 0;
  double peak_mib = 0;  // the median of the runs' peaks
  long long rows = 0;
};

// `runs` copies of `source`, each into a fresh target of `engine`.
Summary Measure(const std::string& source, Engine engine, int runs) {
  std::vector<double> times, peaks;
  Summary out;
  for (int i = 0; i < runs; ++i) {
    TempDatabase target(engine);
    Figures f = CopyInChild(source, target.name());
    times.push_back(f.ms);
    peaks.push_back(static_cast<double>(f.peak_kib) / 1024.0);
    out.rows = f.rows;
  }
  std::sort(times.begin(), times.end());
  std::sort(peaks.begin(), peaks.end());
  out.median_ms = times[times.size() / 2];
  out.best_ms = times.front();
  out.peak_mib = peaks[peaks.size() / 2];
  return out;
}

void Print(const char* what, const Summary& s) {
  std::printf("%-44s rows %8lld  median %8.0f ms  best %8.0f ms  peak RSS %6.1f MiB\n", what, s.rows, s.median_ms,
              s.best_ms, s.peak_mib);
  std::fflush(stdout);
}

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (vesk::testing::PostgresAdminURL().empty()) {
    std::fprintf(stderr, "VESK_TEST_POSTGRES_URL must name a cluster on this machine\n");
    return 1;
  }
  std::printf("%d runs each; load average %.1f at the start\n", runs, LoadAverage());
  TempDatabase files(Engine::SQLite);
  auto source = [&](int documents, std::size_t bytes) {
    std::string path = fmt::format("{}/source_{}x{}.db", files.dir(), documents, bytes);
    MakeSource(path, documents, bytes);
    return path;
  };

  const std::string main_source = source(500, 100 * 1024);
  Print("SQLite -> PostgreSQL, 500 docs of 100 KiB", Measure(main_source, Engine::Postgres, runs));
  {
    // The way back reads a PostgreSQL database filled by the copy itself.
    TempDatabase pg(Engine::Postgres);
    CopyInChild(main_source, pg.name());
    std::vector<double> times, peaks;
    Summary back;
    for (int i = 0; i < runs; ++i) {
      std::string target = fmt::format("{}/back_{}.db", files.dir(), i);
      Figures f = CopyInChild(pg.name(), target);
      times.push_back(f.ms);
      peaks.push_back(static_cast<double>(f.peak_kib) / 1024.0);
      back.rows = f.rows;
      std::filesystem::remove(target);
    }
    std::sort(times.begin(), times.end());
    std::sort(peaks.begin(), peaks.end());
    back.median_ms = times[times.size() / 2];
    back.best_ms = times.front();
    back.peak_mib = peaks[peaks.size() / 2];
    Print("PostgreSQL -> SQLite, 500 docs of 100 KiB", back);
  }
  std::filesystem::remove(main_source);

  const std::string few = source(200, 100 * 1024);
  Summary with_few = Measure(few, Engine::Postgres, runs);
  Print("SQLite -> PostgreSQL, 200 docs of 100 KiB", with_few);
  std::filesystem::remove(few);
  const std::string many = source(2000, 100 * 1024);
  Summary with_many = Measure(many, Engine::Postgres, runs);
  Print("SQLite -> PostgreSQL, 2,000 docs of 100 KiB", with_many);
  std::filesystem::remove(many);
  std::printf("peak with 2,000 docs - peak with 200: %+.1f MiB (target: at most 16)\n",
              with_many.peak_mib - with_few.peak_mib);

  const std::string large = source(200, 1024 * 1024);
  Print("SQLite -> PostgreSQL, 200 docs of 1 MiB", Measure(large, Engine::Postgres, runs));
  std::filesystem::remove(large);
  std::printf("load average %.1f at the end\n", LoadAverage());
  return 0;
}
