// One way to reach the database, whichever engine holds it.
//
// All SQL is written once with "?" placeholders; on PostgreSQL they are
// rewritten to $1, $2, ... before the statement runs. A Conn is a pool of
// connections shared by every request handler; a Tx keeps one connection
// for its whole life.
//
//   auto conn = db::Open("veskapp.db");
//   if (!conn) return conn.error();
//   auto id = (*conn)->Insert("INSERT INTO stored_json_documents (name) VALUES (?)", "x");
//   auto rows = (*conn)->Query("SELECT id, name FROM stored_json_documents WHERE id = ?", *id);
//   while (rows->Next()) { std::int64_t i; std::string n; (void)rows->Scan(i, n); }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace vesk::db {

using common::Error;
using common::Result;
using common::Status;

// The engine of a handle.
enum class Dialect : int { SQLite = 0, Postgres = 1 };

// The failure of reading a single row that does not exist.
extern const Error ErrNoRows;
// Any use of a handle after Close, or of a transaction after it ended.
extern const Error ErrConnDone;
extern const Error ErrTxDone;

// A placeholder argument or a column value: NULL, a 64-bit integer, a
// double or a text (texts carry arbitrary bytes).
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}                                     // NOLINT
  Value(bool b) : v_(static_cast<std::int64_t>(b ? 1 : 0)) {}  // NOLINT
  // clang-format 14 would join the requires clause to the declaration below it.
  // clang-format off
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}               // NOLINT
  // clang-format on
  Value(double d) : v_(d) {}                         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  // A text argument read where it stands, for a statement run while the
  // bytes live: a large document is then not copied to be bound.
  static Value Borrow(std::string_view s) {
    Value v;
    v.v_ = s;
    return v;
  }
  template <class T>
  Value(const std::optional<T>& o) {  // NOLINT
    if (o) *this = Value(*o);
  }

  // Makes this an owned text of `s`, in the room of the text it already
  // holds if there is one: a cursor that reads row after row into the same
  // values then allocates only while its texts still grow.
  void AssignText(std::string_view s) {
    if (auto* t = std::get_if<std::string>(&v_)) {
      t->assign(s);
    } else {
      v_.emplace<std::string>(s);
    }
  }

  bool IsNull() const { return v_.index() == 0; }
  const std::int64_t* Int() const { return std::get_if<std::int64_t>(&v_); }
  const double* Double() const { return std::get_if<double>(&v_); }
  // An owned text: every column value, and arguments made from texts.
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  // Any text, owned or borrowed: what a statement binds.
  std::optional<std::string_view> TextView() const {
    if (const auto* t = std::get_if<std::string>(&v_)) return std::string_view(*t);
    if (const auto* t = std::get_if<std::string_view>(&v_)) return *t;
    return std::nullopt;
  }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, std::string_view> v_;
};

using Args = std::vector<Value>;

// Column conversions used by Scan. NULL reads only into std::optional or Value.
Status ScanValue(const Value& v, std::int64_t& out);
Status ScanValue(const Value& v, int& out);
Status ScanValue(const Value& v, bool& out);
Status ScanValue(const Value& v, double& out);
Status ScanValue(const Value& v, std::string& out);
Status ScanValue(const Value& v, Value& out);
template <class T>
Status ScanValue(const Value& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  T t{};
  if (auto s = ScanValue(v, t); !s) return s;
  out = std::move(t);
  return {};
}

// The result rows of a query, read whole before the connection goes back
// to the pool. Next() moves to the first row, then to each following one.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  bool Next() { return ++pos_ <= rows_.size(); }
  const std::vector<std::string>& Columns() const { return columns_; }
  std::size_t Size() const { return rows_.size(); }
  // The current row's values, in column order.
  const std::vector<Value>& Current() const { return rows_.at(pos_ - 1); }

  // Reads the current row's columns, left to right, into `out...`.
  template <class... T>
  Status Scan(T&... out) const {
    const auto& row = Current();
    if (row.size() != sizeof...(T)) return ScanCountMismatch(sizeof...(T), row.size());
    std::size_t i = 0;
    Status s;
    ((s ? (s = Annotate(ScanValue(row[i], out), i), ++i, 0) : 0), ...);
    return s;
  }

 private:
  static Error ScanCountMismatch(std::size_t want, std::size_t have);
  static Status Annotate(Status s, std::size_t column);
  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
  std::size_t pos_ = 0;
};

// A single-row result whose error, ErrNoRows included, shows when it is read.
class Row {
 public:
  Row(Result<Rows> rows) : rows_(std::move(rows)) {}  // NOLINT

  template <class... T>
  Status Scan(T&... out) {
    if (!rows_) return rows_.error();
    if (!rows_->Next()) return ErrNoRows;
    return rows_->Scan(out...);
  }
  // The query's own error, if any (not ErrNoRows).
  Status Err() const {
    if (!rows_) return rows_.error();
    return {};
  }

 private:
  Result<Rows> rows_;
};

// The outcome of a statement that returns no rows.
struct ExecResult {
  std::int64_t RowsAffected = 0;
  // The driver's last inserted row id; absent where the engine has none.
  std::optional<std::int64_t> LastInsertId;
};

namespace detail {
class Connection;
class CopyInImpl;
class Pool;
class PreparedImpl;
class RowSource;
}  // namespace detail

// The rows of a query that is still running, handed over one at a time, so
// that a table of any size is read with one row in memory. The cursor holds
// its pooled connection until Each returns, Close is called or it goes.
//
//   auto cursor = conn->Stream("SELECT id, name FROM stored_json_documents");
//   if (!cursor) return cursor.error();                  // the query did not start
//   auto s = cursor->Each([](const std::vector<Value>& row) -> Status { ...; return {}; });
class Cursor {
 public:
  using RowFunc = std::function<Status(const std::vector<Value>& row)>;

  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  // Hands every row to `each`, in the order the engine delivers them, then
  // closes the cursor. The first error of `each` stops the reading and is
  // returned unchanged; otherwise the reading's own failure, which shows only
  // after the rows delivered before it. The row is valid only during the call.
  Status Each(const RowFunc& each);
  // Ends the query (a running one is cancelled) and gives the connection back.
  void Close();

 private:
  friend class Conn;
  Cursor(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn,
         std::unique_ptr<detail::RowSource> source);
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Connection> conn_;
  std::unique_ptr<detail::RowSource> source_;
};

// A statement prepared inside a transaction; it ends with its transaction.
class Stmt {
 public:
  Stmt(std::shared_ptr<detail::PreparedImpl> impl) : impl_(std::move(impl)) {}  // NOLINT
  Result<ExecResult> Exec(const Args& args = {});
  // clang-format off
  template <class... A>
    requires(sizeof...(A) > 0 && (std::is_convertible_v<A, Value> && ...))
  Result<ExecResult> Exec(const A&... args) {
    return Exec(Args{Value(args)...});
  }
  // clang-format on
  Result<Rows> Query(const Args& args = {});
  void Close();

 private:
  std::shared_ptr<detail::PreparedImpl> impl_;
};

// Rows sent into one table with PostgreSQL's COPY FROM STDIN inside a
// transaction: many rows to a round trip, each value in COPY's text form
// (AppendCopyText). Ending the transaction, or dropping the object, before
// End abandons the COPY, and PostgreSQL then stores none of its rows.
//
//   auto copy = tx.CopyIn("COPY security_nfr_control_links (nfr_key, matched) FROM STDIN");
//   if (!copy) return copy.error();
//   for (const auto& row : rows) if (auto s = copy->Row(row); !s) return s;
//   auto stored = copy->End();                            // the rows stored, or the server's refusal
class CopyIn {
 public:
  CopyIn(std::shared_ptr<detail::CopyInImpl> impl) : impl_(std::move(impl)) {}  // NOLINT
  // Queues one row, its values in the statement's column order; a text that
  // COPY cannot carry (one holding a NUL byte) is refused here.
  Status Row(const Args& row);
  // Sends what is queued and ends the data: the rows the server stored, or
  // its error (the transaction has then failed).
  Result<std::int64_t> End();
  // After End failed: the row at which the server refused the data, counted
  // from 1, when its error named one (a row it stores only at the end, such
  // as one refused by an AFTER trigger, is named by none).
  std::optional<std::int64_t> RefusedRow() const;

 private:
  std::shared_ptr<detail::CopyInImpl> impl_;
  std::string pending_;  // lines not yet sent
};

// Appends `row` to `out` as one line of COPY's text format: values joined by
// tabs, NULL as \N, a backslash, tab, newline and carriage return inside a
// text as \\, \t, \n and \r, integers and doubles in their shortest decimal
// text; every other byte as it is. A text holding a NUL byte, which neither
// the format nor a PostgreSQL text can hold, fails and leaves `out` as it
// was.
Status AppendCopyText(std::string& out, const Args& row);

namespace detail {

// Query, QueryRow and Exec with their arguments written out, for any class
// whose own calls take Args: tx.Exec(sql, a, b) is tx.Exec(sql, Args{a, b}).
template <class Self>
class SpreadArgs {
 public:
  // clang-format off
  template <class... A>
    requires(sizeof...(A) > 0 && (std::is_convertible_v<A, Value> && ...))
  Result<Rows> Query(std::string_view sql, const A&... args) {
    return self().Query(sql, Args{Value(args)...});
  }
  template <class... A>
    requires(sizeof...(A) > 0 && (std::is_convertible_v<A, Value> && ...))
  Row QueryRow(std::string_view sql, const A&... args) {
    return self().QueryRow(sql, Args{Value(args)...});
  }
  template <class... A>
    requires(sizeof...(A) > 0 && (std::is_convertible_v<A, Value> && ...))
  Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    return self().Exec(sql, Args{Value(args)...});
  }
  // clang-format on

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace detail

// A transaction holding one pooled connection from Begin to Commit or
// Rollback. Destroying an open transaction rolls it back.
class Tx : public detail::SpreadArgs<Tx> {
 public:
  using SpreadArgs::Exec;
  using SpreadArgs::Query;
  using SpreadArgs::QueryRow;

  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  db::Dialect Dialect() const { return dialect_; }

  Result<Rows> Query(std::string_view sql, const Args& args = {});
  Row QueryRow(std::string_view sql, const Args& args = {});
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<Stmt> Prepare(std::string_view sql);
  // Starts a "COPY ... FROM STDIN" statement; PostgreSQL only.
  Result<db::CopyIn> CopyIn(std::string_view sql);
  Status Commit();
  Status Rollback();

 private:
  friend class Conn;
  Tx(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn, db::Dialect dialect,
     std::unique_lock<std::recursive_mutex> write_lock);
  Status End(std::string_view sql);
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Connection> conn_;
  std::unique_lock<std::recursive_mutex> write_lock_;  // SQLite: this process's writers wait here
  std::vector<std::weak_ptr<detail::PreparedImpl>> stmts_;
  std::vector<std::weak_ptr<detail::CopyInImpl>> copies_;  // abandoned at the end when unfinished
  db::Dialect dialect_ = db::Dialect::SQLite;
};

// The database handle: a pool of connections with no limits, safe for use
// by many threads at once. Statements run without a deadline.
class Conn : public detail::SpreadArgs<Conn> {
 public:
  using SpreadArgs::Exec;
  using SpreadArgs::Query;
  using SpreadArgs::QueryRow;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  db::Dialect Dialect() const { return dialect_; }
  // The statement text as it runs on this handle's engine.
  std::string Rebind(std::string_view sql) const;

  // Reads never wait for writers of this process.
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  Row QueryRow(std::string_view sql, const Args& args = {});
  // A query whose rows are read one at a time (see Cursor); a failure of the
  // statement itself, such as an unknown table, is returned here. Like
  // Query, it never waits for writers of this process.
  Result<Cursor> Stream(std::string_view sql, const Args& args = {});
  // A statement that returns no rows; on SQLite it waits for this process's
  // other writers first, as Begin does.
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  // clang-format off
  template <class... A>
    requires(sizeof...(A) > 0 && (std::is_convertible_v<A, Value> && ...))
  Result<std::int64_t> Insert(std::string_view sql, const A&... args) {
    return Insert(sql, Args{Value(args)...});
  }
  // clang-format on

  // A new transaction. On SQLite it first waits for this process's other
  // writers, then takes SQLite's write lock at once, so a read-then-write
  // transaction waits for other writers instead of failing.
  Result<Tx> Begin();
  // A transaction for reading only: every statement in it sees one committed
  // state. It never waits for this process's writers.
  Result<Tx> BeginRead();
  // Runs an INSERT and returns the new row's `id`.
  Result<std::int64_t> Insert(std::string_view sql, const Args& args = {});
  // The aggregate joining the distinct values of `expr` with commas.
  std::string GroupConcatDistinct(std::string_view expr) const;

  // Waits for connections in use to come back, then closes them all.
  // Later calls, and every operation after it, are harmless failures.
  Status Close();

 private:
  friend Result<std::unique_ptr<Conn>> OpenSQLite(std::string_view path);
  friend Result<std::unique_ptr<Conn>> OpenPostgres(std::string_view url);
  Conn(std::shared_ptr<detail::Pool> pool, db::Dialect dialect) : pool_(std::move(pool)), dialect_(dialect) {}
  Result<Tx> Start(bool read_only, std::unique_lock<std::recursive_mutex> writing);
  std::shared_ptr<detail::Pool> pool_;
  db::Dialect dialect_;
};

// Where a group of statements runs: the shared handle, or a transaction
// already open on it. Repositories hold one, so that a service can put
// several repository calls into one transaction.
//
//   SQLiteRepository repo(conn);                         // each call on its own
//   repo.Write([](Repository& tx) { /* one transaction */ });
class Target : public detail::SpreadArgs<Target> {
 public:
  using SpreadArgs::Exec;
  using SpreadArgs::Query;
  using SpreadArgs::QueryRow;

  Target(Conn& conn) : conn_(&conn) {}  // NOLINT
  Target(Tx& tx) : tx_(&tx) {}          // NOLINT

  db::Dialect Dialect() const { return tx_ ? tx_->Dialect() : conn_->Dialect(); }
  bool InTransaction() const { return tx_ != nullptr; }

  Result<Rows> Query(std::string_view sql, const Args& args = {});
  Row QueryRow(std::string_view sql, const Args& args = {}) { return Row(Query(sql, args)); }
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});

  // Runs `work` in a transaction: on the handle a new one, committed when
  // `work` succeeds and rolled back when it fails; inside a transaction,
  // that one, which its owner ends.
  Status Transaction(const std::function<Status(Tx&)>& work);

 private:
  Conn* conn_ = nullptr;
  Tx* tx_ = nullptr;
};

// "?" placeholders rewritten for `dialect`: on PostgreSQL every "?", also one
// inside a quoted literal, becomes $1, $2, ... from left to right.
std::string rebind(db::Dialect dialect, std::string_view sql);

// A LIKE pattern for the texts that contain `text`, to be used with
// ESCAPE '\' on both engines (SQLite has no escape character by default,
// PostgreSQL the backslash; naming it makes them read a pattern alike).
// "%" and "_" in `text` stay wildcards; each backslash is doubled so that it
// stands for itself. Letter case is left to the caller: ab\c gives %ab\\c%.
std::string ContainsPattern(std::string_view text);

// Whether Open takes `name` for PostgreSQL: a "postgres://" or
// "postgresql://" prefix (exact bytes).
bool NamesPostgres(std::string_view name);
// PostgreSQL when NamesPostgres, else a SQLite file.
Result<std::unique_ptr<Conn>> Open(std::string_view name);
// Refuses a SQLite path that reads as a PostgreSQL keyword connection string
// ("host=h password=p dbname=d"), naming the postgres:// form in its place,
// and one with a Windows device name in it ("nul.db", "C:\aux\v.db"),
// which would never open as a file there (platform::ErrReservedName).
Status CheckSQLitePath(std::string_view path);
// Opens (creating when missing) a SQLite file and its schema; a path that
// CheckSQLitePath refuses is refused before any file is made.
Result<std::unique_ptr<Conn>> OpenSQLite(std::string_view path);
// Connects to PostgreSQL with the URL unchanged and creates the schema.
Result<std::unique_ptr<Conn>> OpenPostgres(std::string_view url);

// How many changes the four catalog tables (requirements, Security NFRs,
// links, link overrides) have had: raised by the schema's triggers on every
// change, whoever makes it; on SQLite the link table's writers raise it
// themselves (CountCatalogChange). Read inside a read transaction it names the
// state that transaction sees, so two reads giving the same count saw the
// same catalogs. Empty when the count's row is gone.
Result<std::optional<std::int64_t>> CatalogVersion(Target db);
// On PostgreSQL a catalog writer takes the count's row lock before any
// other, which is the lock every change takes first, so that writers of
// several catalog tables never wait on each other in a circle.
Status LockCatalogChanges(Tx& tx);
// Raises the count for a transaction that writes the link table; on
// PostgreSQL the table's trigger has done it.
Status CountCatalogChange(Tx& tx);

// Holds off, until `tx` ends, every other transaction that replaces the
// link table's rows, in whichever process: on PostgreSQL a transaction-scoped
// advisory lock, which such a transaction takes before anything else; on
// SQLite the write lock that Begin has taken already does it.
Status LockLinkTable(Tx& tx);
// The key of that advisory lock: "vesklnks" read as a number, so that no
// other program's lock on the same database is likely to share it.
inline constexpr std::int64_t kLinkTableLockKey = 0x7665736b6c6e6b73;
// Notes, in the transaction that has just rebuilt the link table, the change
// count that the rebuild leaves, so that a later start can tell whether the
// table still follows from the catalogs. Runs after the transaction's last
// write to the four catalog tables.
Status RecordLinksBuilt(Tx& tx);
// True when the last committed rebuild noted the change count that the
// catalogs have now: no change, and no write to the link table, came after
// it. False when the note or the count is missing.
Result<bool> LinksBuiltFromCurrentCatalogs(Target db);
// Drops the note, so that the next start rebuilds whatever the count says:
// for writers of the link table that count no change of their own.
Status ForgetLinksBuilt(Target db);

// The schema scripts, one per engine.
std::string_view SchemaSQLite();
std::string_view SchemaPostgres();

}  // namespace vesk::db
