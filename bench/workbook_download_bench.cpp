// GET and POST "/reports/exceptions-workbook/download" through the real router
// on SQLite, for the data set of exceptionbook_workbook_bench: 1,200
// requirements citing DORA articles, 2,000 Security NFRs whose mappings give
// about 5,000 link rows (one in twenty naming no catalog requirement), 20
// threats, 300 exceptions of which 100 partial, the whole catalog in scope.
// The POST carries a description for each partial exception. Each download
// is served 10 times; beside its median stand the medians of reading the
// catalogs and of Build plus Write over catalogs already read. Target: under
// 3 s per download.
//
//   build/bench/workbook_download_bench [requests=10]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_internal.hpp"
#include "app/exceptions_data.hpp"
#include "app/guard.hpp"
#include "app/theme_middleware.hpp"
#include "app/workbook_download.hpp"
#include "db/db.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "http/http.hpp"
#include "support/temp_database.hpp"
#include "bench_support.hpp"

namespace {

using vesk::bench::MedianMs;
using vesk::bench::Sequence;

using vesk::testing::Engine;
using vesk::testing::TempDatabase;

constexpr int kRequirements = 1200;
constexpr int kNFRs = 2000;
constexpr int kLinks = 5000;
constexpr int kThreats = 20;
constexpr int kCitations = 40;
constexpr int kExceptions = 300;
constexpr int kPartial = 100;

// The workbook core benchmark's sequence, so the catalog has the same shape.
std::string RequirementID(int i) { return fmt::format("AC-{}({})", i / 10 + 1, i % 10); }

std::string Threat(int i) {
  static const char* kStride[] = {
      "Spoofing", "Tampering", "Repudiation", "Information Disclosure", "Denial of Service", "Elevation of Privilege"};
  return i < 6 ? kStride[i] : fmt::format("Threat {}", i);
}

struct Files {
  std::string requirements;
  std::string nfrs;
};

Files MakeFiles() {
  Sequence seq;
  Files out;
  out.requirements = "{";
  for (int i = 0; i < kRequirements; ++i) {
    std::string id = RequirementID(i);
    bool c = seq.Next(2) != 0;
    bool in = seq.Next(2) != 0;
    bool a = seq.Next(3) != 0;
    std::string threats;
    for (int t = 0; t < 5; ++t)
      threats += fmt::format("{}\"{}\"", t > 0 ? ", " : "", Threat(static_cast<int>(seq.Next(kThreats))));
    out.requirements += fmt::format(
        R"({}"{}": {{"nist": {{"control_id": "{}", "type": "{}", "name": "Requirement {}", "threats": [{}],)"
        R"( "baselines": {{"low": true, "moderate": true}}, "cia": {{"confidentiality": {}, "integrity": {}, "availability": {}}},)"
        R"( "nist_requirements": "{}", "nist_discussion": "{}"}}, "appendix": {{"References": "DORA Article {} ICT risk"}}}})",
        i > 0 ? "," : "", id, id, i % 2 ? "Control Enhancement" : "Control", i, threats, c, in, a,
        std::string(400, 'r'), std::string(400, 'd'), 1 + seq.Next(kCitations));
  }
  out.requirements += "}";
  std::vector<unsigned> weights(kNFRs);
  for (int i = 0; i < kNFRs; ++i) weights[static_cast<std::size_t>(i)] = 1 + seq.Next(5);
  // Link i belongs to Security NFR i mod 2,000, as in the core benchmark;
  // every twentieth names an identifier outside the catalog.
  std::vector<std::string> mappings(kNFRs);
  for (int i = 0; i < kLinks; ++i) {
    std::string& m = mappings[static_cast<std::size_t>(i % kNFRs)];
    std::string id = i % 20 == 0 ? fmt::format("ZZ-{}", i) : RequirementID(static_cast<int>(seq.Next(kRequirements)));
    m += (m.empty() ? "" : ", ") + id;
  }
  out.nfrs = "{";
  for (int i = 0; i < kNFRs; ++i) {
    out.nfrs += fmt::format(
        R"({}"nfr-{}": {{"Summary": "Summary of Security NFR {}", "ID": "{}", "Domain": "Domain {}", "Weight": {},)"
        R"( "Description": "{}", "Additional Details": "{}", "Implementation": "{}", "NIST Mapping": "{}"}})",
        i > 0 ? "," : "", i, i, i % 3 == 0 ? fmt::format("NFR-{}", i) : std::to_string(i), i % 12,
        weights[static_cast<std::size_t>(i)], std::string(200, 'x'), std::string(100, 'a'), std::string(100, 'i'),
        mappings[static_cast<std::size_t>(i)]);
  }
  out.nfrs += "}";
  return out;
}

std::string Query() {
  std::string query;
  for (int i = 0; i < kExceptions; ++i) query += fmt::format("{}key=nfr-{}", i > 0 ? "&" : "", i * 6);
  for (int i = 0; i < kPartial; ++i) query += fmt::format("&partial=nfr-{}", i * 18);
  return query;
}

std::string Descriptions() {
  std::string body;
  for (int i = 0; i < kPartial; ++i) {
    body +=
        fmt::format("{}description.nfr-{}=Compensated+by+control+{}%0D%0Areviewed+yearly", i > 0 ? "&" : "", i * 18, i);
  }
  return body;
}

vesk::http::Response Call(const vesk::http::Router& router, std::string method, std::string_view target,
                          std::string body = "", std::string_view type = "") {
  vesk::http::Request request = vesk::http::MakeRequest(std::move(method), target);
  request.headers.Set("Host", "127.0.0.1:8080");
  if (!type.empty()) request.headers.Set("Content-Type", type);
  request.body = std::move(body);
  return router.Serve(request);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  TempDatabase temp(Engine::SQLite);
  auto conn = vesk::db::Open(temp.name());
  if (!conn) return 1;
  auto handlers = vesk::app::buildHandlers(**conn);
  if (!handlers) return 1;
  // The production chain less the request log, whose line per request would bury the figures.
  auto router = std::make_shared<vesk::http::Router>();
  router->Use(vesk::http::Recovery());
  router->Use(vesk::app::guardMiddleware("127.0.0.1:8080"));
  router->Use(vesk::app::themeMiddleware());
  vesk::app::registerCatalogRoutes(*router, *handlers, false);

  Files files = MakeFiles();
  for (auto [target, body] :
       {std::pair{"/requirements/import", files.requirements}, std::pair{"/security-nfrs/import", files.nfrs}}) {
    auto r = Call(*router, "POST", target, body);
    if (r.status != 200) {
      fmt::print(stderr, "import {}: {} {}\n", target, r.status, r.body.substr(0, 300));
      return 1;
    }
  }

  auto services = vesk::app::catalogServicesOf(*handlers);
  auto data =
      vesk::app::loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
  if (!data) return 1;
  double read = MedianMs(runs, [&] {
    (void)vesk::app::loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
  });
  const std::string query = Query();
  vesk::exceptionbook::Exercise exercise =
      vesk::exceptionbook::ExerciseFromQuery(vesk::http::Values::Parse(query).Pairs());
  exercise.Scoped = false;
  double core = MedianMs(runs, [&] {
    auto built = vesk::exceptionbook::Build(data->nfrs, data->links, data->requirements, exercise);
    std::ostringstream out;
    (void)built.Workbook.Write(out);
  });

  fmt::print("catalog: {} requirements, {} Security NFRs, {} link rows, {} threats, {} exceptions ({} partial)\n",
             kRequirements, kNFRs, data->links.size(), kThreats, kExceptions, kPartial);
  fmt::print("median of {} downloads (target under 3 s each):\n", runs);
  const std::string target = std::string(vesk::app::kWorkbookDownloadPath) + "?" + query;
  const std::string descriptions = Descriptions();
  struct Variant {
    const char* label;
    const char* method;
    std::string body;
    std::string_view type;
  };
  for (const Variant& v : {Variant{"GET", "GET", "", ""}, Variant{"POST (100 descriptions)", "POST", descriptions,
                                                                  "application/x-www-form-urlencoded"}}) {
    std::size_t bytes = 0;
    int status = 200;
    double total = MedianMs(runs, [&] {
      auto r = Call(*router, v.method, target, v.body, v.type);
      if (r.status != 200) status = r.status;
      bytes = r.body.size();
    });
    if (status != 200) {
      fmt::print(stderr, "{}: status {}\n", v.label, status);
      return 1;
    }
    fmt::print("  {:<24} {:8.1f} ms   {} bytes   of which reading the catalogs {:6.1f} ms, Build+Write {:6.1f} ms\n",
               v.label, total, bytes, read, core);
  }
  return 0;
}
