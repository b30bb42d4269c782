// GET and POST "/reports/exceptions-workbook/download" through the production
// router on SQLite, for the shared data set: 1,200 requirements citing DORA
// articles, 2,000 Security NFRs (some 10,000 link rows), 300 exceptions of
// which 100 partial, the whole catalog in scope. The POST carries a
// description for each partial exception. Each download is served 10 times;
// beside its median stand the medians of reading the catalogs and of Build
// plus Write over catalogs already read. Target: under 3 s per download.
//
//   build/bench/workbook_download_bench [requests=10]
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/workbook_download.hpp"
#include "bench_support.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "production_router.hpp"

namespace {

// Two lines for each partial exception, as the workbook page's form sends them.
std::string Descriptions(const vesk::exceptionbook::Exercise& exercise) {
  vesk::http::QueryPairs pairs;
  for (std::size_t i = 0; i < exercise.Partial.size(); ++i) {
    pairs.emplace_back("description." + exercise.Partial[i],
                       fmt::format("Compensated by control {}\r\nreviewed yearly", i));
  }
  return vesk::http::FormEncode(std::move(pairs));
}

}  // namespace

int main(int argc, char** argv) {
  using vesk::bench::Figures;
  using vesk::bench::MedianMs;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const vesk::bench::DataSet data = vesk::bench::MakeDataSet();
  auto opened = vesk::bench::OpenApp(data);
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().Message());
    return 1;
  }
  const vesk::bench::App& app = **opened;
  const auto& services = app.services;

  double read = MedianMs(runs, [&] {
    (void)vesk::app::loadExceptionsWorkbookData(services);
  });
  const std::string query = vesk::bench::ExerciseQuery(data.exercise);
  double core = MedianMs(runs, [&] {
    auto built = vesk::exceptionbook::Build(data.nfrs, data.links, data.requirements, data.exercise);
    std::ostringstream out;
    (void)built.Workbook.Write(out);
  });

  fmt::print(Figures(), "catalog: {} requirements, {} Security NFRs, {} link rows, {} exceptions ({} partial)\n",
             data.requirements.size(), data.nfrs.size(), data.links.size(), data.exercise.Keys.size(),
             data.exercise.Partial.size());
  fmt::print(Figures(), "median of {} downloads (target under 3 s each):\n", runs);
  const std::string target = std::string(vesk::app::kWorkbookDownloadPath) + "?" + query;
  const std::string descriptions = Descriptions(data.exercise);
  struct Variant {
    std::string label;
    const char* method;
    std::string body;
    std::string_view type;
  };
  const Variant variants[] = {
      {"GET", "GET", "", ""},
      {fmt::format("POST ({} descriptions)", data.exercise.Partial.size()), "POST", descriptions,
       "application/x-www-form-urlencoded"},
  };
  for (const Variant& v : variants) {
    std::size_t bytes = 0;
    int status = 200;
    double total = MedianMs(runs, [&] {
      auto r = vesk::bench::Call(app, v.method, target, v.body, v.type);
      if (r.status != 200) status = r.status;
      bytes = r.body.size();
    });
    if (status != 200) {
      fmt::print(stderr, "{}: status {}\n", v.label, status);
      return 1;
    }
    fmt::print(Figures(),
               "  {:<24} {:8.1f} ms   {} bytes   of which reading the catalogs {:6.1f} ms, Build+Write {:6.1f} ms\n",
               v.label, total, bytes, read, core);
  }
  return 0;
}
