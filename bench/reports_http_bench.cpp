// GET "/reports", GET "/reports/dora" and the workbook download through the
// production router on SQLite, for the shared data set: 1,200 requirements
// citing DORA articles, 2,000 Security NFRs (some 10,000 link rows), the
// whole catalog in scope and 300 exceptions, 100 of them partial. Beside
// each request's median stand the medians of its parts measured on their
// own: reading the catalogs (loadExceptionsWorkbookData, with the database
// unchanged since the last read, as between two reports) and the work over
// catalogs already read (evaluating and rendering the page's cards, or
// building and writing the workbook). The whole read, which the first
// report after every change pays, is printed too.
//
//   build/bench/reports_http_bench [requests=50] [downloads=5]
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/reports.hpp"
#include "app/workbook_download.hpp"
#include "bench_support.hpp"
#include "production_router.hpp"

int main(int argc, char** argv) {
  using vesk::bench::Figures;
  using vesk::bench::MedianMs;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int downloads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const vesk::bench::DataSet data = vesk::bench::MakeDataSet();
  auto opened = vesk::bench::OpenApp(data);
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().Message());
    return 1;
  }
  const vesk::bench::App& app = **opened;
  const auto& services = app.services;

  double whole_read = MedianMs(runs, [&] {
    vesk::app::CatalogSnapshots fresh(*app.conn);
    (void)fresh.Load();
  });
  double read = MedianMs(runs, [&] { (void)vesk::app::loadExceptionsWorkbookData(services); });
  fmt::print(Figures(), "catalog: {} requirements, {} Security NFRs, {} link rows, {} exceptions ({} partial)\n",
             data.requirements.size(), data.nfrs.size(), data.links.size(), data.exercise.Keys.size(),
             data.exercise.Partial.size());
  fmt::print(Figures(), "reading the catalogs: {:.2f} ms unchanged since the last read, {:.2f} ms after a change\n",
             read, whole_read);
  fmt::print(Figures(), "median of {} requests, {} downloads (targets: pages under 100 ms, the download under 1 s):\n",
             runs, downloads);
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
  double workbook_work = MedianMs(downloads, [&] {
    auto built = vesk::exceptionbook::Build(data.nfrs, data.links, data.requirements, data.exercise);
    std::ostringstream out;
    (void)built.Workbook.Write(out);
    sink += out.str().size();
  });
  struct Page {
    const char* label;
    std::string path;
    double work;
    int runs;
  };
  const Page pages[] = {
      {"GET /reports", "/reports", report_work, runs},
      {"GET /reports/dora", "/reports/dora", dora_work, runs},
      {"GET workbook download", std::string(vesk::app::kWorkbookDownloadPath), workbook_work, downloads},
  };
  for (const Page& page : pages) {
    std::string target = page.path + "?" + query;
    std::size_t bytes = 0;
    int status = 200;
    double total = MedianMs(page.runs, [&] {
      auto r = vesk::bench::Call(app, "GET", target);
      status = r.status == 200 ? status : r.status;
      bytes = r.body.size();
    });
    if (status != 200) {
      fmt::print(stderr, "{}: status {}\n", page.label, status);
      return 1;
    }
    fmt::print(Figures(),
               "  {:<22} {:8.2f} ms   of which reading the catalogs {:6.2f} ms, the work over them {:8.2f} ms"
               "   {} bytes\n",
               page.label, total, read, page.work, bytes);
  }
  if (sink == 0) return 1;
  return 0;
}
