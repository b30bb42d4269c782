// GET "/reports" and GET "/reports/dora" through the production router on
// SQLite, for the shared data set: 1,200 requirements citing DORA articles,
// 2,000 Security NFRs (some 10,000 link rows), the whole catalog in scope and
// 300 exceptions, 100 of them partial. Each page is served 50 times; beside
// its median stand the medians of its two parts measured on their own:
// reading the catalogs (loadExceptionsWorkbookData) and evaluating and
// rendering the page's cards over catalogs already read.
//
//   build/bench/reports_http_bench [requests=50]
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/reports.hpp"
#include "bench_support.hpp"
#include "production_router.hpp"

int main(int argc, char** argv) {
  using vesk::bench::Figures;
  using vesk::bench::MedianMs;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const vesk::bench::DataSet data = vesk::bench::MakeDataSet();
  auto opened = vesk::bench::OpenApp(data);
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().Message());
    return 1;
  }
  const vesk::bench::App& app = **opened;
  const auto& services = app.services;

  double read = MedianMs(runs, [&] {
    (void)vesk::app::loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
  });
  fmt::print(Figures(), "catalog: {} requirements, {} Security NFRs, {} link rows, {} exceptions ({} partial)\n",
             data.requirements.size(), data.nfrs.size(), data.links.size(), data.exercise.Keys.size(),
             data.exercise.Partial.size());
  fmt::print(Figures(), "median of {} requests (target under 100 ms each):\n", runs);
  const std::string query = vesk::bench::ExerciseQuery(data.exercise);
  auto request = vesk::http::MakeRequest("GET", "/reports?" + query);
  auto exercise = vesk::app::reportExercise(request).exercise;
  auto exercise_query = vesk::app::reportExerciseQuery(request);
  std::size_t sink = 0;
  double report_work = MedianMs(runs, [&] {
    auto report = vesk::exceptionbook::ReportFor(data.nfrs, data.links, data.requirements, exercise);
    sink += vesk::app::summaryReportHTML(vesk::exceptionbook::Summary(report.Result)).str().size() +
            vesk::app::exceptionsTableHTML(report.Exceptions).str().size() +
            vesk::app::missedRequirementsHTML(report.Missed).str().size();
  });
  double dora_work = MedianMs(runs, [&] {
    auto report = vesk::exceptionbook::DORAReportFor(data.nfrs, data.links, data.requirements, exercise);
    sink += vesk::app::summaryReportHTML({vesk::exceptionbook::Summary(report)}).str().size() +
            vesk::app::doraTableHTML(report.Rows, exercise_query).str().size();
  });
  for (auto [path, work] : {std::pair{"/reports", report_work}, std::pair{"/reports/dora", dora_work}}) {
    std::string target = std::string(path) + "?" + query;
    std::size_t bytes = 0;
    int status = 200;
    double total = MedianMs(runs, [&] {
      auto r = vesk::bench::Call(app, "GET", target);
      status = r.status == 200 ? status : r.status;
      bytes = r.body.size();
    });
    if (status != 200) {
      fmt::print(stderr, "GET {}: status {}\n", path, status);
      return 1;
    }
    fmt::print(Figures(),
               "  GET {:<14} {:7.2f} ms   of which reading the catalogs {:7.2f} ms, evaluation and rendering {:7.2f} ms"
               "   {} bytes\n",
               path, total, read, work, bytes);
  }
  if (sink == 0) return 1;
  return 0;
}
