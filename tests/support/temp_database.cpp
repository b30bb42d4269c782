/*
 * Creates a database for each object and removes it in the destructor: a file in a new folder for
 * SQLite, or a PostgreSQL database made and dropped over short-lived admin connections. Without an
 * admin URL the constructor only records a skip reason, leaving name() empty.
 */
#include "support/temp_database.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/platform.hpp"

namespace vesk::testing {
namespace {

void AdminExec(const std::string& sql) {
  PGconn* conn = PQconnectdb(PostgresAdminURL().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the connection that owns the text.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test cluster: " + message);
  }
  PGresult* res = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  std::string message = PQerrorMessage(conn);
  PQclear(res);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("test cluster: " + sql + ": " + message);
}

}  // namespace

std::string PostgresAdminURL() {
  const char* url = std::getenv("VESK_TEST_POSTGRES_URL");
  return url ? url : "";
}

TempDatabase::TempDatabase(Engine engine) : engine_(engine) {
  static std::atomic<int> counter{0};
  // The process id separates programs running at once, the counter objects within one: the second
  // object in process 4711 gets "4711_2".
  std::string unique = std::to_string(platform::CurrentProcessID()) + "_" + std::to_string(++counter);
  if (engine == Engine::SQLite) {
    auto made = platform::MakeUniqueFolder(std::filesystem::temp_directory_path(), "vesk-test-");
    if (!made) throw std::runtime_error(made.error().Message());
    dir_ = platform::PathToUtf8(*made);
    name_ = dir_ + "/veskapp.db";
    return;
  }
  std::string admin = PostgresAdminURL();
  if (admin.empty()) {
    skip_reason_ = "VESK_TEST_POSTGRES_URL is not set (./test starts a cluster)";
    return;
  }
  database_ = "vesk_t_" + unique;
  AdminExec("CREATE DATABASE " + database_);
  // Swap the admin URL's database for the new one.
  auto slash = admin.find('/', admin.find("://") + 3);
  auto query = admin.find('?', slash);
  name_ = admin.substr(0, slash + 1) + database_ + (query == std::string::npos ? "" : admin.substr(query));
}

TempDatabase::~TempDatabase() {
  if (engine_ == Engine::SQLite && !dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  if (!database_.empty()) {
    try {
      // FORCE ends sessions still connected, which would otherwise make the drop fail. AdminExec
      // throws, and an exception leaving a destructor would terminate the program.
      AdminExec("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
}

}  // namespace vesk::testing
