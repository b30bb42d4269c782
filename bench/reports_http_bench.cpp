// GET "/reports" and GET "/reports/dora" through the real router on SQLite,
// for the data set of exceptionbook_bench: 1,200 requirements citing DORA
// articles, 2,000 Security NFRs naming 5 requirements each (10,000 link
// rows), everything in scope and 300 exceptions, 100 of them partial. Each
// page is served 50 times; beside its median stand the medians of its two
// parts measured on their own: reading the catalogs (loadExceptionsWorkbookData)
// and evaluating and rendering the page's cards over catalogs already read.
//
//   build/bench/reports_http_bench [requests=50]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_internal.hpp"
#include "app/exceptions_data.hpp"
#include "app/guard.hpp"
#include "app/reports.hpp"
#include "app/theme_middleware.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "support/temp_database.hpp"
#include "bench_support.hpp"

namespace {

using vesk::bench::MedianMs;

using vesk::testing::Engine;
using vesk::testing::TempDatabase;

constexpr int kRequirements = 1200;
constexpr int kNFRs = 2000;
constexpr int kThreats = 40;
constexpr int kExceptions = 300;
constexpr int kPartial = 100;
constexpr const char* kFamilies[] = {"AC", "AT", "AU", "CA", "CM", "CP", "IA", "IR", "MA", "MP",
                                     "PE", "PL", "PM", "PS", "PT", "RA", "SA", "SC", "SI", "SR"};

std::string RequirementID(int i) { return fmt::format("{}-{}", kFamilies[i % 20], i / 20 + 1); }

std::string Threat(int i) {
  static const char* kStride[] = {
      "Spoofing", "Tampering", "Repudiation", "Information Disclosure", "Denial of Service", "Elevation of Privilege"};
  return i < 6 ? kStride[i] : fmt::format("Threat {}", i);
}

std::string Requirements() {
  std::string out = "{";
  std::string text(400, 'r');
  for (int i = 0; i < kRequirements; ++i) {
    std::string id = RequirementID(i);
    std::string references = fmt::format(
        "DORA Article {} ICT risk management framework; Article {}; RTS on ICT risk management framework Article {} "
        "Governance; DORA Chapter {} Operations",
        1 + i % 60, 1 + (i * 7) % 60, 1 + (i * 3) % 40, i % 2 == 0 ? "II (Articles 5-16)" : "IV");
    std::string threats;
    for (int t = 0; t < 5; ++t)
      threats += fmt::format("{}\"{}\"", t > 0 ? ", " : "", Threat((i * 5 + t * 11) % kThreats));
    out += fmt::format(
        R"({}"{}": {{"nist": {{"control_id": "{}", "name": "Requirement {}", "threats": [{}],)"
        R"( "cia": {{"confidentiality": {}, "integrity": {}, "availability": {}}}, "nist_requirements": "{}"}},)"
        R"( "appendix": {{"References": "{}"}}}})",
        i > 0 ? "," : "", id, id, i, threats, i % 2 == 0, i % 3 == 0, i % 5 != 0, text, references);
  }
  return out + "}";
}

std::string NFRs() {
  std::string out = "{";
  for (int i = 0; i < kNFRs; ++i) {
    out += fmt::format(R"({}"{}": {{"Summary": "Security requirement {}", "ID": "{}", "Domain": "Domain {}",)"
                       R"( "Weight": {}, "NIST Mapping": "{}, {}, {}, {}, {}"}})",
                       i > 0 ? "," : "", i + 1, i + 1, i + 1, i % 12, 1 + i % 5, RequirementID(i % 1200),
                       RequirementID((i * 7 + 1) % 1200), RequirementID((i * 13 + 2) % 1200),
                       RequirementID((i * 31 + 3) % 1200), RequirementID((i * 37 + 4) % 1200));
  }
  return out + "}";
}

std::string Exercise() {
  std::string query;
  for (int i = 0; i < kExceptions; ++i) query += fmt::format("{}key={}", i > 0 ? "&" : "", i * 6 + 1);
  for (int i = 0; i < kPartial; ++i) query += fmt::format("&partial={}", i * 18 + 1);
  return query;
}

vesk::http::Response Call(const vesk::http::Router& router, std::string method, std::string_view target,
                          std::string body = "") {
  vesk::http::Request request = vesk::http::MakeRequest(std::move(method), target);
  request.headers.Set("Host", "127.0.0.1:8080");
  request.body = std::move(body);
  return router.Serve(request);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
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

  for (auto [target, body] :
       {std::pair{"/requirements/import", Requirements()}, std::pair{"/security-nfrs/import", NFRs()}}) {
    auto r = Call(*router, "POST", target, body);
    if (r.status != 200) {
      fmt::print(stderr, "import {}: {} {}\n", target, r.status, r.body.substr(0, 300));
      return 1;
    }
  }

  auto services = vesk::app::catalogServicesOf(*handlers);
  std::size_t links = 0;
  double read = MedianMs(runs, [&] {
    auto data =
        vesk::app::loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
    links = data ? data->links.size() : 0;
  });
  fmt::print("catalog: {} requirements, {} Security NFRs, {} link rows, {} exceptions ({} partial)\n", kRequirements,
             kNFRs, links, kExceptions, kPartial);
  fmt::print("median of {} requests (target under 100 ms each):\n", runs);
  const std::string query = Exercise();
  auto data =
      vesk::app::loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
  if (!data) return 1;
  auto request = vesk::http::MakeRequest("GET", "/reports?" + query);
  auto exercise = vesk::app::reportExercise(request).exercise;
  auto exercise_query = vesk::app::reportExerciseQuery(request);
  std::size_t sink = 0;
  double report_work = MedianMs(runs, [&] {
    auto report = vesk::exceptionbook::ReportFor(data->nfrs, data->links, data->requirements, exercise);
    sink += vesk::app::summaryReportHTML(vesk::exceptionbook::Summary(report.Result)).str().size() +
            vesk::app::exceptionsTableHTML(report.Exceptions).str().size() +
            vesk::app::missedRequirementsHTML(report.Missed).str().size();
  });
  double dora_work = MedianMs(runs, [&] {
    auto report = vesk::exceptionbook::DORAReportFor(data->nfrs, data->links, data->requirements, exercise);
    sink += vesk::app::summaryReportHTML({vesk::exceptionbook::Summary(report)}).str().size() +
            vesk::app::doraTableHTML(report.Rows, exercise_query).str().size();
  });
  for (auto [path, work] : {std::pair{"/reports", report_work}, std::pair{"/reports/dora", dora_work}}) {
    std::string target = std::string(path) + "?" + query;
    std::size_t bytes = 0;
    int status = 200;
    double total = MedianMs(runs, [&] {
      auto r = Call(*router, "GET", target);
      status = r.status == 200 ? status : r.status;
      bytes = r.body.size();
    });
    if (status != 200) {
      fmt::print(stderr, "GET {}: status {}\n", path, status);
      return 1;
    }
    fmt::print(
        "  GET {:<14} {:7.2f} ms   of which reading the catalogs {:7.2f} ms, evaluation and rendering {:7.2f} ms"
        "   {} bytes\n",
        path, total, read, work, bytes);
  }
  if (sink == 0) return 1;
  return 0;
}
