// The catalog list endpoints through the real router on SQLite: GET
// "/requirements/data" over the real 424-requirement catalog and over a
// generated 1,200-requirement one, and GET "/security-nfrs/links/data" over
// 10,000 link rows (2,000 Security NFRs naming 5 identifiers each). Each is
// served 200 times; the median and the 90th percentile are printed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/app_internal.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "support/temp_database.hpp"

namespace {

using vesk::testing::Engine;
using vesk::testing::TempDatabase;

constexpr int kRequests = 200;
constexpr const char* kFamilies[] = {"AC", "AT", "AU", "CA", "CM", "CP", "IA", "IR", "MA", "MP",
                                     "PE", "PL", "PM", "PS", "PT", "RA", "SA", "SC", "SI", "SR"};

std::string RequirementID(int i) { return fmt::format("{}-{}", kFamilies[i % 20], i / 20 + 1); }

std::string GeneratedRequirements(int count) {
  std::string out = "{";
  std::string text(900, 'x');
  for (int i = 0; i < count; ++i) {
    std::string id = RequirementID(i);
    out += fmt::format(R"({}"{}": {{"nist": {{"control_id": "{}", "name": "Requirement {}", "baselines": {{"high": true}},)"
                       R"( "threats": ["Spoofing"], "nist_requirements": "{}", "nist_discussion": "{}"}}}})",
                       i > 0 ? "," : "", id, id, i, text, text);
  }
  return out + "}";
}

std::string GeneratedNFRs(int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    out += fmt::format(R"({}"{}": {{"Summary": "Security requirement {}", "ID": "{}", "Domain": "Access",)"
                       R"( "NIST Mapping": "{}, {}; {} and {}, also ZZ-{}"}})",
                       i > 0 ? "," : "", i + 1, i + 1, i + 1, RequirementID(i % 1200), RequirementID((i * 7) % 1200),
                       RequirementID((i * 13) % 1200), RequirementID((i * 31) % 1200), i);
  }
  return out + "}";
}

vesk::http::Response Call(const vesk::http::Router& router, std::string method, std::string_view target,
                          std::string body = "") {
  vesk::http::Request request = vesk::http::MakeRequest(std::move(method), target);
  request.headers.Set("Host", "127.0.0.1:8080");
  request.headers.Set("Content-Type", "application/json");
  request.body = std::move(body);
  return router.Serve(request);
}

void Measure(const vesk::http::Router& router, std::string_view label, std::string_view target) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto start = std::chrono::steady_clock::now();
    vesk::http::Response r = Call(router, "GET", target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r.status != 200) {
      fmt::print(stderr, "{}: status {}\n", label, r.status);
      return;
    }
    bytes = r.body.size();
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{:<44} median {:7.2f} ms   p90 {:7.2f} ms   {:>9} bytes\n", label, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
             bytes);
}

bool Import(const vesk::http::Router& router, std::string_view target, std::string body) {
  vesk::http::Response r = Call(router, "POST", target, std::move(body));
  if (r.status != 200) fmt::print(stderr, "import {}: {} {}\n", target, r.status, r.body.substr(0, 300));
  return r.status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  std::string real_catalog = argc > 1 ? argv[1] : VESK_NIST_DATA;
  std::ifstream in(real_catalog, std::ios::binary);
  std::string real((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  vesk::app::Options options = vesk::app::DefaultOptions();
  options.ListenAddr = "127.0.0.1:8080";

  TempDatabase temp(Engine::SQLite);
  auto conn = vesk::db::Open(temp.name());
  if (!conn) return 1;
  auto router = vesk::app::buildRouter(**conn, options);
  if (!router) return 1;
  const vesk::http::Router& r = **router;

  if (!Import(r, "/requirements/import", real)) return 1;
  Measure(r, "GET /requirements/data (real catalog)", "/requirements/data");
  Measure(r, "GET /requirements/data?slim=1 (real catalog)", "/requirements/data?slim=1");
  if (!Import(r, "/requirements/import", GeneratedRequirements(1200))) return 1;
  Measure(r, "GET /requirements/data (1,200 requirements)", "/requirements/data");
  if (!Import(r, "/security-nfrs/import", GeneratedNFRs(2000))) return 1;
  Measure(r, "GET /security-nfrs/links/data (10,000 rows)", "/security-nfrs/links/data");
  return 0;
}
