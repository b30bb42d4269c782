// The PostgreSQL engine over libpq. Values travel as text both ways and
// result columns are typed back from their type OIDs.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/driver_internal.hpp"

namespace vesk::db::detail {
namespace {

// Type OIDs of the built-in types that read back as numbers.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// libpq writes some messages over several lines ("...refused\n\tIs the server
// running..."); a failure is logged as one line, so the lines are joined.
std::string OneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

Error ResultError(PGconn* conn, const PGresult* res) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary == nullptr) return Error::New(OneLine(PQerrorMessage(conn)));
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return Error::New(fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, state ? state : ""));
}

std::string FormatDouble(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// libpq takes every text as a C string, so a text holding a NUL byte would
// reach the server cut at the NUL and the statement would store or compare
// something else than it was given. Such a statement is refused before
// anything is sent; the callers refuse such texts earlier, this is the last net.
Status CheckNoNUL(std::string_view sql, const Args& args) {
  if (sql.find('\0') != std::string_view::npos) {
    return Error::New("postgres: the statement holds a NUL character, which libpq cannot send");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string_view> text = args[i].TextView();
    if (text && text->find('\0') != std::string_view::npos) {
      return Error::New(
          fmt::format("postgres: parameter ${} holds a NUL character at byte {}, which a PostgreSQL text cannot hold",
                      i + 1, text->find('\0') + 1));
    }
  }
  return {};
}

// The arguments as libpq's parameter arrays. Owned texts are passed in
// place; numbers and borrowed texts (libpq wants texts ending in a NUL) need
// a text of their own, kept in `numbers`.
struct Params {
  std::vector<std::string> numbers;
  std::vector<const char*> values;
  std::vector<int> lengths;

  explicit Params(const Args& args) {
    numbers.reserve(args.size());
    values.reserve(args.size());
    lengths.reserve(args.size());
    for (const Value& v : args) {
      const std::string* text = v.Text();
      if (v.IsNull()) {
        values.push_back(nullptr);
        lengths.push_back(0);
        continue;
      }
      if (text == nullptr) {
        if (auto borrowed = v.TextView()) {
          numbers.emplace_back(*borrowed);
        } else {
          numbers.push_back(v.Int() ? std::to_string(*v.Int()) : FormatDouble(*v.Double()));
        }
        text = &numbers.back();
      }
      values.push_back(text->c_str());
      lengths.push_back(static_cast<int>(text->size()));
    }
  }
  int count() const { return static_cast<int>(values.size()); }
};

Value ColumnValue(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return Value();
  const char* text = PQgetvalue(res, row, col);
  std::size_t size = static_cast<std::size_t>(PQgetlength(res, row, col));
  switch (PQftype(res, col)) {
    case kBool: return Value(static_cast<std::int64_t>(size > 0 && text[0] == 't'));
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t v = 0;
      std::from_chars(text, text + size, v);
      return Value(v);
    }
    case kFloat4:
    case kFloat8:
    case kNumeric: {
      double v = 0;
      std::from_chars(text, text + size, v);
      return Value(v);
    }
    default: return Value(std::string(text, size));
  }
}

Rows ToRows(const PGresult* res) {
  int columns = PQnfields(res);
  int count = PQntuples(res);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) names.emplace_back(PQfname(res, c));
  std::vector<std::vector<Value>> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    std::vector<Value> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(ColumnValue(res, r, c));
    rows.push_back(std::move(row));
  }
  return Rows(std::move(names), std::move(rows));
}

ExecResult ToExecResult(const PGresult* res) {
  ExecResult out;
  const char* affected = PQcmdTuples(const_cast<PGresult*>(res));
  if (affected && *affected)
    std::from_chars(affected, affected + std::char_traits<char>::length(affected), out.RowsAffected);
  return out;
}

bool Succeeded(const PGresult* res) {
  auto status = PQresultStatus(res);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

class PostgresPrepared final : public PreparedImpl {
 public:
  PostgresPrepared(PGconn* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  ~PostgresPrepared() override { Close(); }

  Result<ExecResult> Exec(const Args& args) override {
    auto res = Run(args);
    if (!res) return res.error();
    return ToExecResult(res->get());
  }

  Result<Rows> Query(const Args& args) override {
    auto res = Run(args);
    if (!res) return res.error();
    return ToRows(res->get());
  }

  void Close() override {
    if (conn_ == nullptr) return;
    std::string sql = "DEALLOCATE " + name_;
    PQclear(PQexec(conn_, sql.c_str()));
    conn_ = nullptr;
  }

 private:
  Result<ResultPtr> Run(const Args& args) {
    if (conn_ == nullptr) return ErrTxDone;
    if (Status s = CheckNoNUL({}, args); !s) return s.error();
    Params params(args);
    ResultPtr res(
        PQexecPrepared(conn_, name_.c_str(), params.count(), params.values.data(), params.lengths.data(), nullptr, 0));
    if (!Succeeded(res.get())) return ResultError(conn_, res.get());
    return res;
  }

  PGconn* conn_;
  std::string name_;
};

// A query in libpq's single-row mode: each row arrives as a result of its
// own, so only one is held at a time whatever the table's size. The first
// result is fetched when the query starts, so that a failing statement fails
// there and not on its first row.
class PostgresRowSource final : public RowSource {
 public:
  explicit PostgresRowSource(PGconn* conn) : conn_(conn) {}
  ~PostgresRowSource() override {
    if (!done_) {
      // Stopped early: the server would otherwise send every remaining row
      // before the connection could run anything else.
      if (PGcancel* cancel = PQgetCancel(conn_)) {
        char reason[256];
        (void)PQcancel(cancel, reason, sizeof reason);
        PQfreeCancel(cancel);
      }
    }
    pending_.reset();
    Drain();
  }

  Status Start() {
    pending_.reset(PQgetResult(conn_));
    if (pending_ == nullptr) {
      done_ = true;
      return {};
    }
    auto status = PQresultStatus(pending_.get());
    if (status == PGRES_SINGLE_TUPLE) return {};
    done_ = true;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      pending_.reset();
      Drain();
      return {};
    }
    Error err = ResultError(conn_, pending_.get());
    pending_.reset();
    Drain();
    return err;
  }

  Result<bool> Next(std::vector<Value>& row) override {
    ResultPtr res;
    if (pending_) {
      res = std::move(pending_);
    } else {
      if (done_) return false;
      res.reset(PQgetResult(conn_));
    }
    if (res == nullptr) {
      done_ = true;
      return false;
    }
    switch (PQresultStatus(res.get())) {
      case PGRES_SINGLE_TUPLE: {
        int columns = PQnfields(res.get());
        row.resize(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) row[static_cast<std::size_t>(c)] = ColumnValue(res.get(), 0, c);
        return true;
      }
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        done_ = true;
        res.reset();
        Drain();
        return false;
      default: {
        done_ = true;
        Error err = ResultError(conn_, res.get());
        res.reset();
        Drain();
        return err;
      }
    }
  }

 private:
  void Drain() {
    while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
  }

  PGconn* conn_;
  ResultPtr pending_;
  bool done_ = false;
};

// COPY FROM STDIN in libpq's blocking mode: each piece of data is queued
// and sent before Put returns, and the server's answer to the whole COPY
// comes at End.
class PostgresCopyIn final : public CopyInImpl {
 public:
  explicit PostgresCopyIn(PGconn* conn) : conn_(conn) {}
  ~PostgresCopyIn() override { Abandon(); }

  Status Put(std::string_view data) override {
    if (conn_ == nullptr) return ErrTxDone;
    if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1) {
      return Error::New(OneLine(PQerrorMessage(conn_)));
    }
    return {};
  }

  Result<std::int64_t> End() override {
    if (conn_ == nullptr) return ErrTxDone;
    PGconn* conn = std::exchange(conn_, nullptr);
    if (PQputCopyEnd(conn, nullptr) != 1) {
      Error err = Error::New(OneLine(PQerrorMessage(conn)));
      Drain(conn);
      return err;
    }
    ResultPtr res(PQgetResult(conn));
    Result<std::int64_t> out = Error::New("postgres: COPY ended without a result");
    if (res && PQresultStatus(res.get()) == PGRES_COMMAND_OK) {
      out = ToExecResult(res.get()).RowsAffected;
    } else if (res) {
      out = ResultError(conn, res.get());
      refused_line_ = CopyLine(PQresultErrorField(res.get(), PG_DIAG_CONTEXT));
    } else {
      out = Error::New(OneLine(PQerrorMessage(conn)));
    }
    res.reset();
    Drain(conn);
    return out;
  }

  void Abandon() override {
    if (conn_ == nullptr) return;
    PGconn* conn = std::exchange(conn_, nullptr);
    if (PQputCopyEnd(conn, "copy abandoned by the client") == 1) Drain(conn);
  }

  std::optional<std::int64_t> RefusedLine() const override { return refused_line_; }

 private:
  // The line that the server's error context names for the COPY itself
  // ("COPY table, line 3" or "COPY table, line 3, column x: ..."), below
  // whatever a trigger function adds above it.
  static std::optional<std::int64_t> CopyLine(const char* context) {
    if (context == nullptr) return std::nullopt;
    std::optional<std::int64_t> out;
    std::string_view rest(context);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (!line.starts_with("COPY ")) continue;
      constexpr std::string_view kLine = ", line ";
      const std::size_t at = line.find(kLine);
      if (at == std::string_view::npos) continue;
      line.remove_prefix(at + kLine.size());
      std::int64_t n = 0;
      auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
      if (ec == std::errc() && ptr != line.data() && n > 0) out = n;
    }
    return out;
  }

  static void Drain(PGconn* conn) {
    while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
  }

  PGconn* conn_;
  std::optional<std::int64_t> refused_line_;
};

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Status Ping() override {
    auto done = Exec("SELECT 1", {});
    if (!done) return done.error();
    return {};
  }

  // Without arguments the simple protocol runs, which takes a whole script.
  Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    auto res = Run(sql, args);
    if (!res) return res.error();
    return ToExecResult(res->get());
  }

  Result<Rows> Query(std::string_view sql, const Args& args) override {
    auto res = Run(sql, args);
    if (!res) return res.error();
    return ToRows(res->get());
  }

  Result<std::shared_ptr<PreparedImpl>> Prepare(std::string_view sql) override {
    static std::atomic<std::uint64_t> counter{0};
    std::string name = fmt::format("vesk_stmt_{}", ++counter);
    if (Status s = CheckNoNUL(sql, {}); !s) return s.error();
    std::string text(sql);
    ResultPtr res(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
    if (!Succeeded(res.get())) return ResultError(conn_, res.get());
    return std::shared_ptr<PreparedImpl>(std::make_shared<PostgresPrepared>(conn_, std::move(name)));
  }

  Result<std::unique_ptr<RowSource>> Stream(std::string_view sql, const Args& args) override {
    if (Status s = CheckNoNUL(sql, args); !s) return s.error();
    std::string text(sql);
    Params params(args);
    if (PQsendQueryParams(conn_, text.c_str(), params.count(), nullptr, params.values.data(), params.lengths.data(),
                          nullptr, 0) != 1) {
      return Error::New(OneLine(PQerrorMessage(conn_)));
    }
    auto source = std::make_unique<PostgresRowSource>(conn_);
    if (PQsetSingleRowMode(conn_) != 1) return Error::New("postgres: single-row mode could not be set");
    if (auto s = source->Start(); !s) return s.error();
    return std::unique_ptr<RowSource>(std::move(source));
  }

  Result<std::shared_ptr<CopyInImpl>> CopyIn(std::string_view sql) override {
    if (Status s = CheckNoNUL(sql, {}); !s) return s.error();
    std::string text(sql);
    ResultPtr res(PQexec(conn_, text.c_str()));
    if (PQresultStatus(res.get()) != PGRES_COPY_IN) {
      if (Succeeded(res.get())) return Error::New("postgres: the statement is not a COPY FROM STDIN");
      return ResultError(conn_, res.get());
    }
    return std::shared_ptr<CopyInImpl>(std::make_shared<PostgresCopyIn>(conn_));
  }

  std::string_view BeginStatement() const override { return "BEGIN"; }
  std::string_view ReadBeginStatement() const override { return "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"; }

  bool Healthy() const override { return PQstatus(conn_) == CONNECTION_OK; }

 private:
  Result<ResultPtr> Run(std::string_view sql, const Args& args) {
    if (Status s = CheckNoNUL(sql, args); !s) return s.error();
    std::string text(sql);
    ResultPtr res;
    if (args.empty()) {
      res.reset(PQexec(conn_, text.c_str()));
    } else {
      Params params(args);
      res.reset(PQexecParams(conn_, text.c_str(), params.count(), nullptr, params.values.data(), params.lengths.data(),
                             nullptr, 0));
    }
    if (!Succeeded(res.get())) return ResultError(conn_, res.get());
    return res;
  }

  PGconn* conn_;
};

}  // namespace

Result<std::unique_ptr<Connection>> ConnectPostgres(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (conn == nullptr) return Error::New("out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    // libpq's text may quote the address or a piece of it, password and all.
    Error err = Error::New(common::MaskPasswordIn(OneLine(PQerrorMessage(conn)), url));
    PQfinish(conn);
    return err;
  }
  // Notices (such as "relation already exists, skipping") are not ours to print.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Connection>(std::make_unique<PostgresConnection>(conn));
}

}  // namespace vesk::db::detail
