// The SQLite engine over the sqlite3 C API.
#include <sqlite3.h>

#include <fmt/format.h>

#include "db/driver_internal.hpp"

namespace vesk::db::detail {
namespace {

Error SQLiteError(sqlite3* handle) { return Error::New(sqlite3_errmsg(handle)); }

// How long a bound text must stay where it is. A statement stepped to its
// end while the caller's arguments live can point at them (a document of
// tens of MiB is then not copied once more); a statement stepped later, row
// by row, outlives them and keeps a copy.
enum class Texts { Borrowed, Copied };

Status Bind(sqlite3* handle, sqlite3_stmt* stmt, const Args& args, std::size_t& next, Texts texts) {
  int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    if (next >= args.size()) {
      return Error::New(fmt::format("sql: expected {} arguments, got {}", next + (count - i) + 1, args.size()));
    }
    const Value& v = args[next++];
    int rc = SQLITE_OK;
    if (v.IsNull()) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (auto n = v.Int()) {
      rc = sqlite3_bind_int64(stmt, i, *n);
    } else if (auto d = v.Double()) {
      rc = sqlite3_bind_double(stmt, i, *d);
    } else if (auto t = v.TextView()) {
      rc = sqlite3_bind_text64(stmt, i, t->data(), t->size(),
                               texts == Texts::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SQLiteError(handle);
  }
  return {};
}

Value ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_NULL: return Value();
    default: {
      const void* bytes = sqlite3_column_blob(stmt, i);
      int size = sqlite3_column_bytes(stmt, i);
      return Value(std::string(static_cast<const char*>(bytes ? bytes : ""), static_cast<std::size_t>(size)));
    }
  }
}

// The column into `out`, a text into the room `out` already has.
void ReadColumn(sqlite3_stmt* stmt, int i, Value& out) {
  const int type = sqlite3_column_type(stmt, i);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    out = ColumnValue(stmt, i);
    return;
  }
  const void* bytes = sqlite3_column_blob(stmt, i);
  int size = sqlite3_column_bytes(stmt, i);
  out.AssignText(std::string_view(static_cast<const char*>(bytes ? bytes : ""), static_cast<std::size_t>(size)));
}

// Steps a bound statement to its end, collecting rows when asked to.
Status StepAll(sqlite3* handle, sqlite3_stmt* stmt, std::vector<std::vector<Value>>* rows) {
  int columns = sqlite3_column_count(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return SQLiteError(handle);
    if (rows == nullptr) continue;
    std::vector<Value> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) row.push_back(ColumnValue(stmt, i));
    rows->push_back(std::move(row));
  }
}

std::vector<std::string> ColumnNames(sqlite3_stmt* stmt) {
  std::vector<std::string> names;
  int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
  return names;
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

class SQLitePrepared final : public PreparedImpl {
 public:
  SQLitePrepared(sqlite3* handle, sqlite3_stmt* stmt) : handle_(handle), stmt_(stmt) {}

  Result<ExecResult> Exec(const Args& args) override {
    if (!stmt_) return ErrTxDone;
    if (auto s = Run(args, nullptr); !s) return s.error();
    return ExecResult{sqlite3_changes64(handle_), sqlite3_last_insert_rowid(handle_)};
  }

  Result<Rows> Query(const Args& args) override {
    if (!stmt_) return ErrTxDone;
    std::vector<std::vector<Value>> rows;
    if (auto s = Run(args, &rows); !s) return s.error();
    return Rows(ColumnNames(stmt_.get()), std::move(rows));
  }

  void Close() override { stmt_.reset(); }

 private:
  Status Run(const Args& args, std::vector<std::vector<Value>>* rows) {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    std::size_t next = 0;
    if (auto s = Bind(handle_, stmt_.get(), args, next, Texts::Borrowed); !s) return s;
    if (next != args.size()) return Error::New(fmt::format("sql: expected {} arguments, got {}", next, args.size()));
    auto s = StepAll(handle_, stmt_.get(), rows);
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());  // the arguments are about to go
    return s;
  }

  sqlite3* handle_;
  StmtPtr stmt_;
};

// A statement stepped row by row; the first step is taken when the query
// starts, so that its failure is the query's own.
class SQLiteRowSource final : public RowSource {
 public:
  SQLiteRowSource(sqlite3* handle, StmtPtr stmt) : handle_(handle), stmt_(std::move(stmt)) {}

  Status Start() { return Step(); }

  Result<bool> Next(std::vector<Value>& row) override {
    if (!pending_) {
      if (done_) return false;
      if (auto s = Step(); !s) return s.error();
      if (!pending_) return false;
    }
    pending_ = false;
    int columns = sqlite3_column_count(stmt_.get());
    row.resize(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) ReadColumn(stmt_.get(), i, row[static_cast<std::size_t>(i)]);
    return true;
  }

 private:
  Status Step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) {
      pending_ = true;
      return {};
    }
    done_ = true;
    if (rc == SQLITE_DONE) return {};
    return SQLiteError(handle_);
  }

  sqlite3* handle_;
  StmtPtr stmt_;
  bool pending_ = false;  // a stepped row not yet handed over
  bool done_ = false;
};

class SQLiteConnection final : public Connection {
 public:
  explicit SQLiteConnection(sqlite3* handle) : handle_(handle) {}
  ~SQLiteConnection() override { sqlite3_close_v2(handle_); }

  Status Ping() override {
    // Reading the schema forces the file open, so a path that cannot be a
    // database fails here and not on the first real statement.
    auto done = Exec("SELECT 1 FROM sqlite_master LIMIT 1", {});
    if (!done) return done.error();
    return {};
  }

  // Runs every statement of the text in turn, each consuming its share of
  // the arguments, as a script needs.
  Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    std::size_t next = 0;
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
      sqlite3_stmt* raw = nullptr;
      const char* rest = nullptr;
      if (sqlite3_prepare_v2(handle_, tail, static_cast<int>(end - tail), &raw, &rest) != SQLITE_OK) {
        return SQLiteError(handle_);
      }
      StmtPtr stmt(raw);
      tail = rest;
      if (!stmt) continue;  // white space or a comment
      if (auto s = Bind(handle_, stmt.get(), args, next, Texts::Borrowed); !s) return s.error();
      if (auto s = StepAll(handle_, stmt.get(), nullptr); !s) return s.error();
    }
    if (next != args.size()) return Error::New(fmt::format("sql: expected {} arguments, got {}", next, args.size()));
    return ExecResult{sqlite3_changes64(handle_), sqlite3_last_insert_rowid(handle_)};
  }

  Result<Rows> Query(std::string_view sql, const Args& args) override {
    auto prepared = PrepareOne(sql);
    if (!prepared) return prepared.error();
    StmtPtr stmt(*prepared);
    std::size_t next = 0;
    if (auto s = Bind(handle_, stmt.get(), args, next, Texts::Borrowed); !s) return s.error();
    if (next != args.size()) return Error::New(fmt::format("sql: expected {} arguments, got {}", next, args.size()));
    std::vector<std::vector<Value>> rows;
    if (auto s = StepAll(handle_, stmt.get(), &rows); !s) return s.error();
    return Rows(ColumnNames(stmt.get()), std::move(rows));
  }

  Result<std::shared_ptr<PreparedImpl>> Prepare(std::string_view sql) override {
    auto prepared = PrepareOne(sql);
    if (!prepared) return prepared.error();
    return std::shared_ptr<PreparedImpl>(std::make_shared<SQLitePrepared>(handle_, *prepared));
  }

  Result<std::unique_ptr<RowSource>> Stream(std::string_view sql, const Args& args) override {
    auto prepared = PrepareOne(sql);
    if (!prepared) return prepared.error();
    StmtPtr stmt(*prepared);
    std::size_t next = 0;
    if (auto s = Bind(handle_, stmt.get(), args, next, Texts::Copied); !s) return s.error();
    if (next != args.size()) return Error::New(fmt::format("sql: expected {} arguments, got {}", next, args.size()));
    auto source = std::make_unique<SQLiteRowSource>(handle_, std::move(stmt));
    if (auto s = source->Start(); !s) return s.error();
    return std::unique_ptr<RowSource>(std::move(source));
  }

  std::string_view BeginStatement() const override { return "BEGIN IMMEDIATE"; }
  // Deferred: in WAL mode the first read fixes the state every later read of
  // the transaction sees, and writers of other connections go on meanwhile.
  std::string_view ReadBeginStatement() const override { return "BEGIN"; }

 private:
  Result<sqlite3_stmt*> PrepareOne(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
      return SQLiteError(handle_);
    }
    if (raw == nullptr) return Error::New("sql: empty statement");
    return raw;
  }

  sqlite3* handle_;
};

}  // namespace

Result<std::unique_ptr<Connection>> ConnectSQLite(const std::string& path) {
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Error::New(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return err;
  }
  auto conn = std::make_unique<SQLiteConnection>(handle);
  // Per-connection settings: without them a second writer on a new pooled
  // connection fails at once with "database is locked".
  for (std::string_view pragma : {"PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=ON"}) {
    if (auto done = conn->Exec(pragma, {}); !done) return Wrap(done.error(), fmt::format("failed to set {}", pragma));
  }
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace vesk::db::detail
