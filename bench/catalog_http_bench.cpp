// The catalog list endpoints through the production router on SQLite: GET
// "/requirements/data" over the real 424-requirement catalog and over the
// shared data set's 1,200 requirements, and GET "/security-nfrs/links/data"
// over its link rows. Each is served 200 times; the median and the 90th
// percentile are printed.
//
//   build/bench/catalog_http_bench [catalog.json]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "production_router.hpp"

namespace {

using vesk::bench::App;
using vesk::bench::Call;
using vesk::bench::Figures;

constexpr int kRequests = 200;

void Measure(const App& app, std::string_view label, std::string_view target) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto start = std::chrono::steady_clock::now();
    vesk::http::Response r = Call(app, "GET", target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r.status != 200) {
      fmt::print(stderr, "{}: status {}\n", label, r.status);
      return;
    }
    bytes = r.body.size();
  }
  std::sort(ms.begin(), ms.end());
  fmt::print(Figures(), "{:<44} median {:7.2f} ms   p90 {:7.2f} ms   {:>9} bytes\n", label, ms[ms.size() / 2],
             ms[ms.size() * 9 / 10], bytes);
}

bool Import(const App& app, std::string_view target, std::string body) {
  vesk::http::Response r = Call(app, "POST", target, std::move(body), "application/json");
  if (r.status != 200) fmt::print(stderr, "import {}: {} {}\n", target, r.status, r.body.substr(0, 300));
  return r.status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  std::string real_catalog = argc > 1 ? argv[1] : VESK_NIST_DATA;
  std::ifstream in(real_catalog, std::ios::binary);
  std::string real((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const vesk::bench::DataSet data = vesk::bench::MakeDataSet();
  auto app = vesk::bench::OpenApp(data);
  if (!app) {
    fmt::print(stderr, "{}\n", app.error().Message());
    return 1;
  }
  const App& a = **app;

  // The real catalog replaces the generated one for its two figures, then
  // the generated one comes back for the others.
  if (!Import(a, "/requirements/import", real)) return 1;
  Measure(a, "GET /requirements/data (real catalog)", "/requirements/data");
  Measure(a, "GET /requirements/data?slim=1 (real catalog)", "/requirements/data?slim=1");
  if (!Import(a, "/requirements/import", vesk::bench::RequirementFile(data.requirements))) return 1;
  Measure(a, fmt::format("GET /requirements/data ({} requirements)", data.requirements.size()), "/requirements/data");
  Measure(a, fmt::format("GET /security-nfrs/links/data ({} rows)", data.links.size()), "/security-nfrs/links/data");
  return 0;
}
