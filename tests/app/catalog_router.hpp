// The catalog routes through the router over a fresh database of the
// test's engine, both catalogs imported first: the fixture of the tests
// that read pages and downloads through the whole route table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_internal.hpp"
#include "app/page_router.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {

class CatalogRouterTest : public ::testing::TestWithParam<testing::Engine> {
 protected:
  // Call from SetUp; a missing engine skips the test.
  void Open(std::string requirements, std::string nfrs) {
    temp_ = std::make_unique<testing::TempDatabase>(GetParam());
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
    auto opened = db::Open(temp_->name());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    conn_ = std::move(*opened);
    auto handlers = buildHandlers(*conn_);
    ASSERT_TRUE(handlers.ok());
    handlers_ = *handlers;
    Options options;
    options.ListenAddr = "127.0.0.1:8080";
    router_ = newRouter(options);
    registerCatalogRoutes(*router_, handlers_, false);
    ASSERT_EQ(Call("POST", "/requirements/import", std::move(requirements)).status, 200);
    ASSERT_EQ(Call("POST", "/security-nfrs/import", std::move(nfrs)).status, 200);
  }

  http::Response Call(std::string method, std::string_view target, std::string body = "",
                      std::optional<std::string_view> content_type = std::nullopt) {
    http::Request request = LoopbackRequest(std::move(method), target, std::move(body));
    if (content_type) request.headers.Set("Content-Type", *content_type);
    return router_->Serve(request);
  }

  std::unique_ptr<testing::TempDatabase> temp_;
  std::unique_ptr<db::Conn> conn_;
  Handlers handlers_;
  std::shared_ptr<http::Router> router_;
};

}  // namespace vesk::app
