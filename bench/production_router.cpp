#include "production_router.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <tuple>

#include "catalogfile/handler.hpp"
#include "json/reader.hpp"

namespace vesk::bench {

namespace {

using common::Error;

// A port on 127.0.0.1 that is free now; the kernel picks it.
common::Result<std::uint16_t> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Error::New("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) return Error::New("no free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

auto FieldsOf(const requirementcatalog::Requirement& r) {
  return std::tie(r.SourceKey, r.ID, r.Type, r.Name, r.Family, r.Baselines, r.Threats, r.MappingBaselines.High,
                  r.MappingBaselines.Low, r.MappingBaselines.Moderate, r.MappingBaselines.Privacy, r.Confidentiality,
                  r.Integrity, r.Availability, r.Justification, r.PotentiallyCommonInheritable, r.Requirements,
                  r.Discussion);
}

bool SameAppendix(const requirementfile::Appendix& a, const requirementfile::Appendix& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.Dump() != j->second.Dump()) return false;
  }
  return true;
}

auto FieldsOf(const securitynfr::NFR& n) {
  return std::tie(n.Key, n.ID, n.Summary, n.IssueType, n.Description, n.NISTMapping, n.AdditionalDetails,
                  n.Implementation, n.Domain, n.Weight);
}

auto FieldsOf(const nfrlink::LinkRow& l) {
  return std::tie(l.NFRKey, l.NFRID, l.NFRSummary, l.NFRDomain, l.NISTMappingRaw, l.MappingRequirementID,
                  l.RequirementID, l.RequirementName, l.RequirementFamily, l.Matched, l.OverrideApplied);
}

// Fails on the first record of `stored` that differs from the generated one,
// naming its position and `name`.
template <class T, class Name>
common::Status SameList(std::string_view what, const std::vector<T>& generated, const std::vector<T>& stored,
                        Name name) {
  if (generated.size() != stored.size()) {
    return Error::New(fmt::format("{}: {} generated, {} stored", what, generated.size(), stored.size()));
  }
  for (std::size_t i = 0; i < generated.size(); ++i) {
    bool same = FieldsOf(generated[i]) == FieldsOf(stored[i]);
    if constexpr (std::is_same_v<T, requirementcatalog::Requirement>) {
      same = same && SameAppendix(generated[i].Appendix, stored[i].Appendix);
    }
    if (!same) {
      return Error::New(
          fmt::format("{}: record {} ({}) is stored otherwise than generated", what, i, name(generated[i])));
    }
  }
  return {};
}

common::Status SameCatalogs(const DataSet& data, const app::ExceptionsWorkbookData& stored) {
  if (auto s = SameList("requirements", data.requirements, stored.requirements, [](auto& r) { return r.ID; }); !s) {
    return s;
  }
  if (auto s = SameList("Security NFRs", data.nfrs, stored.nfrs, [](auto& n) { return n.Key; }); !s) return s;
  return SameList("link rows", data.links, stored.links,
                  [](auto& l) { return l.NFRKey + " " + l.MappingRequirementID; });
}

// The "links" counts of an import answer.
common::Result<nfrlink::Counts> LinkCountsOf(const std::string& answer) {
  auto doc = json::ParseJson(answer);
  if (!doc) return doc.error();
  const json::JsonValue* links = doc->Find("links");
  if (links == nullptr) return Error::New("the import answer has no link counts");
  nfrlink::Counts counts;
  for (auto [name, out] : {std::pair{"matched", &counts.Matched}, std::pair{"unmatched", &counts.Unmatched},
                           std::pair{"unmapped", &counts.Unmapped}}) {
    const json::JsonValue* v = links->Find(name);
    if (v == nullptr) return Error::New(fmt::format("the import answer's links have no {}", name));
    if (auto read = json::ReadValue(*v, name, *out); !read) return read.error();
  }
  return counts;
}

// Imports a catalog file through its endpoint; the answer's body.
common::Result<std::string> Import(const App& app, std::string_view target, std::string file) {
  http::Response r = Call(app, "POST", target, std::move(file), "application/json");
  if (r.status != 200) return Error::New(fmt::format("POST {}: {} {}", target, r.status, r.body.substr(0, 300)));
  return std::move(r.body);
}

}  // namespace

std::FILE* Figures() {
  static std::FILE* const figures = [] {
    std::fflush(stdout);
    std::FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    std::setvbuf(out, nullptr, _IOLBF, 0);
    return out;
  }();
  return figures;
}

http::Response Call(const App& app, std::string method, std::string_view target, std::string body,
                    std::string_view content_type) {
  http::Request request = http::MakeRequest(std::move(method), target);
  request.headers.Set("Host", app.listen_addr);
  if (!content_type.empty()) request.headers.Set("Content-Type", content_type);
  request.body = std::move(body);
  return app.router->Serve(request);
}

common::Result<std::unique_ptr<App>> OpenApp(const DataSet& data) {
  (void)Figures();  // before buildRouter, whose route list goes to the standard output too
  auto app = std::make_unique<App>();
  app->database = std::make_unique<testing::TempDatabase>(testing::Engine::SQLite);
  if (!app->database->available()) return Error::New(app->database->skip_reason());
  auto conn = db::Open(app->database->name());
  if (!conn) return common::Wrap(conn.error(), "open the database");
  app->conn = std::move(*conn);
  auto port = FreeLoopbackPort();
  if (!port) return port.error();
  app->port = *port;
  app->listen_addr = fmt::format("127.0.0.1:{}", app->port);

  app::Options options = app::DefaultOptions();
  options.ListenAddr = app->listen_addr;
  auto router = app::buildRouter(*app->conn, options);
  if (!router) return common::Wrap(router.error(), "build the router");
  app->router = std::move(*router);
  auto handlers = app::buildHandlers(*app->conn);
  if (!handlers) return common::Wrap(handlers.error(), "build the handlers");
  app->services = app::catalogServicesOf(*handlers);

  // An empty catalog file is refused; an empty catalog is what a fresh database holds anyway.
  if (!data.requirements.empty()) {
    std::string file = RequirementFile(data.requirements);
    if (file.size() <= catalogfile::kMaxUploadBytes) {
      if (auto r = Import(*app, "/requirements/import", std::move(file)); !r) return r.error();
    } else {
      // Ten times the standard catalog is larger than an upload may be; the
      // service takes the same file, and the Security NFR import below
      // rebuilds the links from both catalogs as the endpoint would.
      if (auto r = app->services.requirements->Import(file); !r) {
        return common::Wrap(r.error(), "import the requirement catalog");
      }
    }
  }
  if (!data.nfrs.empty()) {
    auto answer = Import(*app, "/security-nfrs/import", NFRFile(data.nfrs));
    if (!answer) return answer.error();
    auto counts = LinkCountsOf(*answer);
    if (!counts) return common::Wrap(counts.error(), "POST /security-nfrs/import");
    nfrlink::Counts expected = CountsOf(data.links);
    if (std::tie(counts->Matched, counts->Unmatched, counts->Unmapped) !=
        std::tie(expected.Matched, expected.Unmatched, expected.Unmapped)) {
      return Error::New(fmt::format(
          "the import linked {}/{}/{} rows (matched/unmatched/unmapped), the data set has {}/{}/{}", counts->Matched,
          counts->Unmatched, counts->Unmapped, expected.Matched, expected.Unmatched, expected.Unmapped));
    }
  }
  auto stored = app::loadExceptionsWorkbookData(app->services);
  if (!stored) return common::Wrap(stored.error(), "read the catalogs back");
  if (auto same = SameCatalogs(data, **stored); !same) return same.error();
  return app;
}

}  // namespace vesk::bench
