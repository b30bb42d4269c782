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
// Then GET "/reports/dora" again over ten times the data (12,000
// requirements, 20,000 Security NFRs, 3,000 exceptions of which 1,000
// partial), beside the same page over the standard data in the same run,
// and the ratio of the two: a page whose cost follows its data stays
// within 12 times. Beside them stands the floor of DORAReportFor: reading
// the fields of the three lists that it reads, once each, which costs next
// to nothing while the lists fit the caches and some milliseconds once they
// do not.
//
//   build/bench/reports_http_bench [requests=50] [downloads=5] [large requests=7]
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/reports.hpp"
#include "app/workbook_download.hpp"
#include "bench_support.hpp"
#include "production_router.hpp"

namespace {

// GET /reports/dora's median over `app`, and the median of its report's work
// (DORAReportFor and the two cards) over the same catalogs in memory.
struct DoraFigures {
  double page = 0;
  double work = 0;
  double report = 0;  // DORAReportFor alone
  double floor = 0;   // reading what DORAReportFor reads of the lists
  std::size_t bytes = 0;
};

// A sum over the fields of the lists that DORAReportFor reads: the keys and
// ids, each link row's key, identifier and match, the threats and the
// References texts.
std::size_t ReadInputFields(const vesk::bench::DataSet& data) {
  auto last = [](const std::string& text) {
    return text.empty() ? std::size_t{0} : std::size_t{static_cast<unsigned char>(text.back())};
  };
  std::size_t sum = 0;
  for (const auto& link : data.links) {
    sum += last(link.NFRKey) + last(link.RequirementID) + (link.Matched ? 1 : 0);
  }
  for (const auto& nfr : data.nfrs) sum += last(nfr.Key) + last(nfr.ID);
  for (const auto& requirement : data.requirements) {
    sum += last(requirement.ID);
    for (const std::string& threat : requirement.Threats) sum += last(threat);
    auto it = requirement.Appendix.find("References");
    if (it == requirement.Appendix.end() || it->second.kind() != vesk::json::JsonValue::Kind::String) continue;
    for (char c : it->second.AsString()) sum += static_cast<unsigned char>(c);
  }
  return sum;
}

vesk::common::Result<DoraFigures> MeasureDora(const vesk::bench::App& app, const vesk::bench::DataSet& data, int runs) {
  using vesk::bench::MedianMs;
  const std::string query = vesk::bench::ExerciseQuery(data.exercise);
  auto request = vesk::http::MakeRequest("GET", "/reports/dora?" + query);
  auto exercise = vesk::app::reportExercise(request).exercise;
  auto exercise_query = vesk::app::reportExerciseQuery(request);
  DoraFigures out;
  std::size_t sink = 0;
  out.work = MedianMs(runs, [&] {
    auto report = vesk::exceptionbook::DORAReportFor(data.nfrs, data.links, data.requirements, exercise);
    sink += vesk::app::summaryReportHTML({vesk::exceptionbook::Summary(report)}).str().size() +
            vesk::app::doraTableHTML(report.Rows, exercise_query).str().size();
  });
  out.report = MedianMs(runs, [&] {
    sink += vesk::exceptionbook::DORAReportFor(data.nfrs, data.links, data.requirements, exercise).Rows.size();
  });
  out.floor = MedianMs(runs, [&] { sink += ReadInputFields(data); });
  int status = 200;
  const std::string target = "/reports/dora?" + query;
  (void)vesk::bench::Call(app, "GET", target);  // the first read after the import fills the kept lists
  out.page = MedianMs(runs, [&] {
    auto r = vesk::bench::Call(app, "GET", target);
    status = r.status == 200 ? status : r.status;
    out.bytes = r.body.size();
  });
  if (status != 200 || sink == 0) {
    return vesk::common::Error::New(fmt::format("GET /reports/dora: status {}", status));
  }
  return out;
}

// The DORA page over the standard data and over ten times as much, and the ratio.
int DoraAtTwoSizes(const vesk::bench::App& app, const vesk::bench::DataSet& data, int runs, int large_runs) {
  using vesk::bench::Figures;
  const vesk::bench::DataSet large_data = vesk::bench::MakeDataSet(
      vesk::bench::DataSetSize{.requirements = 12000, .nfrs = 20000, .exceptions = 3000, .partial = 1000});
  auto large = vesk::bench::OpenApp(large_data);
  if (!large) {
    fmt::print(stderr, "{}\n", large.error().Message());
    return 1;
  }
  auto small_figures = MeasureDora(app, data, runs);
  auto large_figures = MeasureDora(**large, large_data, large_runs);
  for (const auto* figures : {&small_figures, &large_figures}) {
    if (!*figures) {
      fmt::print(stderr, "{}\n", figures->error().Message());
      return 1;
    }
  }
  fmt::print(
      Figures(),
      "GET /reports/dora, 1x ({} requests) and 10x ({} requests) the data, in one run (target: 10x within 12x of 1x):\n",
      runs, large_runs);
  for (const auto& [label, figures] : {std::pair{"1x ", &*small_figures}, std::pair{"10x", &*large_figures}}) {
    fmt::print(
        Figures(),
        "  {} {:8.2f} ms   the work over the catalogs {:8.2f} ms (of which DORAReportFor {:8.2f} ms)   {} bytes\n",
        label, figures->page, figures->work, figures->report, figures->bytes);
  }
  fmt::print(Figures(), "  10x / 1x: page {:.1f}x (target 12x), work {:.1f}x, DORAReportFor {:.1f}x, bytes {:.1f}x\n",
             large_figures->page / small_figures->page, large_figures->work / small_figures->work,
             large_figures->report / small_figures->report,
             static_cast<double>(large_figures->bytes) / static_cast<double>(small_figures->bytes));
  fmt::print(Figures(),
             "  DORAReportFor's floor, reading once the fields of the lists it reads: 1x {:.2f} ms, 10x {:.2f} ms "
             "({:.0f}x); DORAReportFor {:.0f}x and {:.0f}x its floor\n",
             small_figures->floor, large_figures->floor, large_figures->floor / small_figures->floor,
             small_figures->report / small_figures->floor, large_figures->report / large_figures->floor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using vesk::bench::Figures;
  using vesk::bench::MedianMs;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int downloads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int large_runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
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
  return DoraAtTwoSizes(app, data, runs, large_runs);
}
