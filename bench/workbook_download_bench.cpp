// GET and POST "/reports/exceptions-workbook/download" through the production
// router on SQLite, for the shared data set (1x: 1,200 requirements citing
// DORA articles, 2,000 Security NFRs, some 10,000 link rows, 300 exceptions
// of which 100 partial, the whole catalog in scope) and for ten times that
// (10x). The POST carries a description for each partial exception.
//
// Beside each download's median stands its floor, measured in the same run:
// deflating, at the writer's level 6, the XML parts that the workbook holds,
// plus serving the finished package's bytes through the same router. The
// ratio of the two is the figure to watch (target: at most 1.5); the floor and
// the downloads take turns, and the ratio printed is the median of the turns'. At 10x the
// rise of the peak resident set over the resting size during one download is
// printed too (target: under 300 MiB).
//
//   build/bench/workbook_download_bench [requests=5] [sizes=1,10]
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/workbook_download.hpp"
#include "bench_support.hpp"
#include "deflate_floor.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "production_router.hpp"
#include "xlsx/xlsx_internal.hpp"

namespace {

using vesk::bench::Median;

constexpr std::string_view kFloorPath = "/bench/workbook-floor";

// Two lines for each partial exception, as the workbook page's form sends them.
std::string Descriptions(const vesk::exceptionbook::Exercise& exercise) {
  vesk::http::QueryPairs pairs;
  for (std::size_t i = 0; i < exercise.Partial.size(); ++i) {
    pairs.emplace_back("description." + exercise.Partial[i],
                       fmt::format("Compensated by control {}\r\nreviewed yearly", i));
  }
  return vesk::http::FormEncode(std::move(pairs));
}

// Every XML part of the workbook, as the writer makes it.
std::vector<std::string> PartsOf(const vesk::xlsx::Workbook& book) {
  namespace xlsx = vesk::xlsx;
  const auto active = static_cast<std::size_t>(book.Active);
  std::vector<std::string> parts = {xlsx::contentTypes(book.SheetCount()), std::string(xlsx::packageRels()),
                                    xlsx::workbookXML(book, active), xlsx::workbookRels(book.SheetCount()),
                                    std::string(xlsx::stylesXML())};
  for (std::size_t i = 0; i < book.SheetCount(); ++i) parts.push_back(book.SheetAt(i).xml(i == active, false));
  return parts;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 where there is none.
long StatusKib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}

// Sets VmHWM back to the current resident set; false where the kernel does not allow it.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

struct Variant {
  std::string label;
  const char* method;
  std::string body;
  std::string_view type;
};

int RunSize(int factor, int runs) {
  using vesk::bench::Figures;
  using vesk::bench::MedianMs;
  vesk::bench::DataSetSize size;
  size.requirements *= factor;
  size.nfrs *= factor;
  size.exceptions *= factor;
  size.partial *= factor;
  const vesk::bench::DataSet data = vesk::bench::MakeDataSet(size);
  auto opened = vesk::bench::OpenApp(data);
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().Message());
    return 1;
  }
  vesk::bench::App& app = **opened;
  fmt::print(Figures(), "{}x: {} requirements, {} Security NFRs, {} link rows, {} exceptions ({} partial)\n", factor,
             data.requirements.size(), data.nfrs.size(), data.links.size(), data.exercise.Keys.size(),
             data.exercise.Partial.size());

  const std::string target =
      std::string(vesk::app::kWorkbookDownloadPath) + "?" + vesk::bench::ExerciseQuery(data.exercise);
  const std::string descriptions = Descriptions(data.exercise);
  const Variant variants[] = {
      {"GET", "GET", "", ""},
      {fmt::format("POST ({} descriptions)", data.exercise.Partial.size()), "POST", descriptions,
       "application/x-www-form-urlencoded"},
  };

  // The peak during one download, before anything else of the size has run.
  const long resting = StatusKib("VmRSS");
  const bool reset = ResetPeak();
  int status = vesk::bench::Call(app, "GET", target).status;
  const long peak = StatusKib("VmHWM");
  if (status != 200) {
    fmt::print(stderr, "GET: status {}\n", status);
    return 1;
  }

  // The floor's parts: those of the workbook that the POST downloads.
  vesk::exceptionbook::Exercise exercise = data.exercise;
  for (std::size_t i = 0; i < exercise.Partial.size(); ++i) {
    exercise.Descriptions[exercise.Partial[i]] = fmt::format("Compensated by control {}\nreviewed yearly", i);
  }
  const auto built = vesk::exceptionbook::BuildStreamed(data.nfrs, data.links, data.requirements, exercise);
  std::string package;
  {
    const std::vector<std::string> parts = PartsOf(built.Workbook);
    std::size_t xmlBytes = 0;
    for (const auto& p : parts) xmlBytes += p.size();
    std::size_t compressed = 0;
    auto bytes = built.Workbook.Package();
    if (!bytes) {
      fmt::print(stderr, "{}\n", bytes.error().Message());
      return 1;
    }
    package = std::move(*bytes);
    app.router->Get(kFloorPath,
                    [&package](vesk::http::Request&) { return vesk::http::Bytes(200, vesk::app::kXlsxType, package); });
    // The floor and the downloads take turns, so that a change in the load
    // of the machine meets them alike; each ratio is of one turn.
    std::vector<double> deflates, sends, floors;
    std::vector<std::vector<double>> waits(std::size(variants)), ratios(std::size(variants));
    std::vector<std::size_t> got(std::size(variants));
    for (int run = 0; run < runs; ++run) {
      deflates.push_back(MedianMs(1, [&] { compressed = vesk::bench::Deflate(parts); }));
      sends.push_back(MedianMs(1, [&] { status = vesk::bench::Call(app, "GET", kFloorPath).status; }));
      floors.push_back(deflates.back() + sends.back());
      // Every other turn the other variant goes first, so that neither always follows the floor.
      for (std::size_t k = 0; k < std::size(variants); ++k) {
        const std::size_t v = run % 2 == 0 ? k : std::size(variants) - 1 - k;
        waits[v].push_back(MedianMs(1, [&] {
          auto r = vesk::bench::Call(app, variants[v].method, target, variants[v].body, variants[v].type);
          if (r.status != 200) status = r.status;
          got[v] = r.body.size();
        }));
        ratios[v].push_back(waits[v].back() / floors.back());
      }
      if (status != 200) {
        fmt::print(stderr, "status {}\n", status);
        return 1;
      }
    }
    const double floor = Median(floors);
    fmt::print(Figures(), "  floor {:8.1f} ms: deflating {:.1f} MB of XML to {:.2f} MB {:.1f} ms, sending {:.1f} ms\n",
               floor, static_cast<double>(xmlBytes) / 1e6, static_cast<double>(compressed) / 1e6, Median(deflates),
               Median(sends));
    for (std::size_t v = 0; v < std::size(variants); ++v) {
      fmt::print(Figures(), "  {:<24} wait {:8.1f} ms   floor {:8.1f} ms   ratio {:.2f} (target 1.5)   {} bytes\n",
                 variants[v].label, Median(waits[v]), floor, Median(ratios[v]), got[v]);
    }
  }
  if (reset) {
    fmt::print(Figures(), "  peak RSS during one GET: {:.0f} MiB over the resting {:.0f} MiB\n",
               static_cast<double>(peak - resting) / 1024, static_cast<double>(resting) / 1024);
  } else {
    fmt::print(Figures(), "  peak RSS: the kernel did not let VmHWM be reset\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<int> factors = vesk::bench::Scales(argc > 2 ? argv[2] : "1,10");
  fmt::print(vesk::bench::Figures(), "median of {} requests each\n", runs);
  for (int factor : factors) {
    if (int rc = RunSize(factor, runs); rc != 0) return rc;
  }
  return 0;
}
