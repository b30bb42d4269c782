// The program's own router over a fresh database of each engine, called with
// request values: what the handler tests drive, no socket between.
//
//   class CatalogHTTP : public testing::RouterTest {};
//   TEST_P(CatalogHTTP, Lists) { EXPECT_EQ(Call("GET", "/security-nfrs/data").body, "[]"); }
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/app_internal.hpp"
#include "catalogfile/handler.hpp"
#include "http/http.hpp"
#include "nfrlink/nfrlink.hpp"
#include "support/database_fixture.hpp"

namespace vesk::testing {

// The address the router is told it listens on, and every request's Host.
inline constexpr std::string_view kRouterHost = "127.0.0.1:8080";

// A link table whose rebuild always fails, to show what a change does then.
class FailingLinks final : public catalogfile::linkBuilder {
 public:
  common::Result<catalogfile::LinkCounts> Counts() override { return catalogfile::LinkCounts{}; }
  common::Status Rebuild() override { return common::Error::New("links are down"); }
};

class RouterTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (!conn_) return;
    app::Options options = app::DefaultOptions();
    options.ListenAddr = std::string(kRouterHost);
    auto router = app::buildRouter(*conn_, options);
    ASSERT_TRUE(router.ok()) << router.error().Message();
    router_ = std::move(*router);
  }

  // One request through `router`, else the program's router.
  http::Response Call(std::string method, std::string_view target, std::string body = "",
                      std::string_view content_type = "", const http::Router* router = nullptr) {
    http::Request request = http::MakeRequest(std::move(method), target);
    request.headers.Set("Host", kRouterHost);
    if (!content_type.empty()) request.headers.Set("Content-Type", content_type);
    request.body = std::move(body);
    return (router ? *router : *router_).Serve(request);
  }

  // The link table's counts as "matched/unmatched/unmapped".
  std::string LinkCounts() {
    auto counts = nfrlink::Service(*conn_).Counts();
    EXPECT_TRUE(counts.ok());
    return counts.ok() ? fmt::format("{}/{}/{}", counts->Matched, counts->Unmatched, counts->Unmapped) : "";
  }

  std::shared_ptr<http::Router> router_;
};

}  // namespace vesk::testing
