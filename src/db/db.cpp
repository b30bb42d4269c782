#include "db/db.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/driver_internal.hpp"
#include "platform/reserved_names.hpp"

namespace vesk::db {

const Error ErrNoRows = Error::New("sql: no rows in result set");
const Error ErrConnDone = Error::New("sql: database is closed");
const Error ErrTxDone = Error::New("sql: transaction has already been committed or rolled back");

namespace {

Error ConversionError(std::string_view from, std::string_view to) {
  return Error::New(fmt::format("converting {} to {} is unsupported", from, to));
}

template <class I>
Status ParseInteger(const std::string& text, I& out, std::string_view type) {
  I v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::New(fmt::format("converting text {:?} to {}: invalid syntax", text, type));
  }
  out = v;
  return {};
}

}  // namespace

Status ScanValue(const Value& v, std::int64_t& out) {
  if (auto i = v.Int()) {
    out = *i;
    return {};
  }
  if (auto t = v.Text()) return ParseInteger(*t, out, "int64");
  if (auto d = v.Double()) {
    if (std::trunc(*d) != *d || std::fabs(*d) > 9.2e18) return ConversionError("a fractional number", "int64");
    out = static_cast<std::int64_t>(*d);
    return {};
  }
  return ConversionError("NULL", "int64");
}

Status ScanValue(const Value& v, int& out) {
  std::int64_t wide = 0;
  if (auto s = ScanValue(v, wide); !s) return s;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Error::New(fmt::format("converting {} to int: value out of range", wide));
  }
  out = static_cast<int>(wide);
  return {};
}

Status ScanValue(const Value& v, bool& out) {
  if (auto i = v.Int()) {
    out = *i != 0;
    return {};
  }
  if (auto t = v.Text()) {
    if (*t == "1" || *t == "t" || *t == "true") {
      out = true;
      return {};
    }
    if (*t == "0" || *t == "f" || *t == "false") {
      out = false;
      return {};
    }
    return Error::New(fmt::format("converting text {:?} to bool: invalid syntax", *t));
  }
  if (v.Double()) return ConversionError("a number", "bool");
  return ConversionError("NULL", "bool");
}

Status ScanValue(const Value& v, double& out) {
  if (auto d = v.Double()) {
    out = *d;
    return {};
  }
  if (auto i = v.Int()) {
    out = static_cast<double>(*i);
    return {};
  }
  if (auto t = v.Text()) {
    double d = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), d);
    if (ec != std::errc() || end != t->data() + t->size()) {
      return Error::New(fmt::format("converting text {:?} to float64: invalid syntax", *t));
    }
    out = d;
    return {};
  }
  return ConversionError("NULL", "float64");
}

Status ScanValue(const Value& v, std::string& out) {
  if (auto t = v.Text()) {
    out = *t;
    return {};
  }
  if (auto i = v.Int()) {
    out = std::to_string(*i);
    return {};
  }
  if (auto d = v.Double()) {
    out = fmt::format("{}", *d);
    return {};
  }
  return ConversionError("NULL", "string");
}

Status ScanValue(const Value& v, Value& out) {
  out = v;
  return {};
}

Error Rows::ScanCountMismatch(std::size_t want, std::size_t have) {
  return Error::New(fmt::format("sql: expected {} destination arguments in Scan, not {}", have, want));
}

Status Rows::Annotate(Status s, std::size_t column) {
  if (s) return s;
  return Wrap(s.error(), fmt::format("sql: Scan error on column index {}", column));
}

std::string rebind(Dialect dialect, std::string_view sql) {
  if (dialect != Dialect::Postgres || sql.find('?') == std::string_view::npos) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out.push_back('$');
      out.append(std::to_string(++n));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ContainsPattern(std::string_view text) {
  std::string pattern = "%";
  pattern.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

Status AppendCopyText(std::string& out, const Args& row) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out.push_back('\t');
    const Value& v = row[i];
    if (v.IsNull()) {
      out.append("\\N");
    } else if (const auto* n = v.Int()) {
      out.append(std::to_string(*n));
    } else if (const auto* d = v.Double()) {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
      out.append(buf, ec == std::errc() ? end : buf);
    } else if (auto text = v.TextView()) {
      static constexpr std::string_view kSpecial("\\\t\n\r\0", 5);
      std::size_t from = 0;
      for (;;) {
        const std::size_t at = text->find_first_of(kSpecial, from);
        out.append(text->substr(from, at - from));
        if (at == std::string_view::npos) break;
        switch ((*text)[at]) {
          case '\\': out.append("\\\\"); break;
          case '\t': out.append("\\t"); break;
          case '\n': out.append("\\n"); break;
          case '\r': out.append("\\r"); break;
          default:
            out.resize(start);
            return Error::New(fmt::format(
                "copy: value {} holds a NUL character at byte {}, which a PostgreSQL text cannot hold", i + 1, at + 1));
        }
        from = at + 1;
      }
    }
  }
  out.push_back('\n');
  return {};
}

// --- pool ---

namespace detail {

Result<std::unique_ptr<Connection>> Pool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrConnDone;
    ++in_use_;
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  // Connecting happens outside the lock so a slow server stalls no one else.
  auto conn = connect_();
  if (!conn) {
    std::lock_guard lock(mu_);
    --in_use_;
    returned_.notify_all();
  }
  return conn;
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(mu_);
    --in_use_;
    if (conn && conn->Healthy() && !closed_) {
      idle_.push_back(std::move(conn));
    } else {
      drop = std::move(conn);
    }
    returned_.notify_all();
  }
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    returned_.wait(lock, [this] { return in_use_ == 0; });
    closing.swap(idle_);
  }
}

}  // namespace detail

// --- Conn ---

Conn::~Conn() { (void)Close(); }

std::string Conn::Rebind(std::string_view sql) const { return rebind(dialect_, sql); }

Result<Rows> Conn::Query(std::string_view sql, const Args& args) {
  auto conn = pool_->Acquire();
  if (!conn) return conn.error();
  detail::Lease lease(*pool_, std::move(*conn));
  return lease->Query(Rebind(sql), args);
}

Row Conn::QueryRow(std::string_view sql, const Args& args) { return Row(Query(sql, args)); }

Result<Cursor> Conn::Stream(std::string_view sql, const Args& args) {
  auto conn = pool_->Acquire();
  if (!conn) return conn.error();
  auto source = (*conn)->Stream(Rebind(sql), args);
  if (!source) {
    pool_->Release(std::move(*conn));
    return source.error();
  }
  return Cursor(pool_, std::move(*conn), std::move(*source));
}

namespace {

// This process's writers of one SQLite database, one at a time; nothing on
// PostgreSQL, whose row locks let writers overlap.
std::unique_lock<std::recursive_mutex> WaitForWriters(detail::Pool& pool, Dialect dialect) {
  if (dialect != Dialect::SQLite) return {};
  return std::unique_lock(pool.WriteLock());
}

}  // namespace

Result<ExecResult> Conn::Exec(std::string_view sql, const Args& args) {
  auto writing = WaitForWriters(*pool_, dialect_);
  auto conn = pool_->Acquire();
  if (!conn) return conn.error();
  detail::Lease lease(*pool_, std::move(*conn));
  return lease->Exec(Rebind(sql), args);
}

Result<Tx> Conn::Begin() { return Start(false, WaitForWriters(*pool_, dialect_)); }

Result<Tx> Conn::BeginRead() { return Start(true, {}); }

Result<Tx> Conn::Start(bool read_only, std::unique_lock<std::recursive_mutex> writing) {
  auto conn = pool_->Acquire();
  if (!conn) return conn.error();
  std::string begin(read_only ? (*conn)->ReadBeginStatement() : (*conn)->BeginStatement());
  if (auto started = (*conn)->Exec(begin, {}); !started) {
    pool_->Release(std::move(*conn));
    return started.error();
  }
  return Tx(pool_, std::move(*conn), dialect_, std::move(writing));
}

Result<std::int64_t> Conn::Insert(std::string_view sql, const Args& args) {
  if (dialect_ == Dialect::Postgres) {
    std::int64_t id = 0;
    std::string returning(sql);
    returning.append(" RETURNING id");
    if (auto s = QueryRow(returning, args).Scan(id); !s) return s.error();
    return id;
  }
  auto done = Exec(sql, args);
  if (!done) return done.error();
  if (!done->LastInsertId) return Error::New("LastInsertId is not supported by this driver");
  return *done->LastInsertId;
}

std::string Conn::GroupConcatDistinct(std::string_view expr) const {
  if (dialect_ == Dialect::Postgres) return fmt::format("STRING_AGG(DISTINCT {}, ',')", expr);
  return fmt::format("GROUP_CONCAT(DISTINCT {})", expr);
}

Status Conn::Close() {
  if (pool_) pool_->Close();
  return {};
}

// --- Tx ---

Tx::Tx(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn, db::Dialect dialect,
       std::unique_lock<std::recursive_mutex> write_lock)
    : pool_(std::move(pool)), conn_(std::move(conn)), write_lock_(std::move(write_lock)), dialect_(dialect) {}

Tx::Tx(Tx&&) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (conn_) (void)Rollback();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    write_lock_ = std::move(other.write_lock_);
    stmts_ = std::move(other.stmts_);
    copies_ = std::move(other.copies_);
    dialect_ = other.dialect_;
  }
  return *this;
}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  if (!conn_) return ErrTxDone;
  return conn_->Query(rebind(dialect_, sql), args);
}

Row Tx::QueryRow(std::string_view sql, const Args& args) { return Row(Query(sql, args)); }

Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args) {
  if (!conn_) return ErrTxDone;
  return conn_->Exec(rebind(dialect_, sql), args);
}

Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (!conn_) return ErrTxDone;
  auto prepared = conn_->Prepare(rebind(dialect_, sql));
  if (!prepared) return prepared.error();
  stmts_.push_back(*prepared);
  return Stmt(std::move(*prepared));
}

Result<db::CopyIn> Tx::CopyIn(std::string_view sql) {
  if (!conn_) return ErrTxDone;
  auto started = conn_->CopyIn(rebind(dialect_, sql));
  if (!started) return started.error();
  copies_.push_back(*started);
  return db::CopyIn(std::move(*started));
}

Status Tx::End(std::string_view sql) {
  if (!conn_) return ErrTxDone;
  // An unfinished COPY holds the connection; it goes first.
  for (auto& weak : copies_) {
    if (auto copy = weak.lock()) copy->Abandon();
  }
  copies_.clear();
  for (auto& weak : stmts_) {
    if (auto stmt = weak.lock()) stmt->Close();
  }
  stmts_.clear();
  auto done = conn_->Exec(sql, {});
  pool_->Release(std::move(conn_));
  conn_.reset();
  if (write_lock_.owns_lock()) write_lock_.unlock();
  if (!done) return done.error();
  return {};
}

Result<Rows> Target::Query(std::string_view sql, const Args& args) {
  return tx_ ? tx_->Query(sql, args) : conn_->Query(sql, args);
}

Result<ExecResult> Target::Exec(std::string_view sql, const Args& args) {
  return tx_ ? tx_->Exec(sql, args) : conn_->Exec(sql, args);
}

Status Target::Transaction(const std::function<Status(Tx&)>& work) {
  if (tx_) return work(*tx_);
  auto tx = conn_->Begin();
  if (!tx) return tx.error();
  // Every way out before Commit drops the transaction, which rolls it back.
  if (auto s = work(*tx); !s) return s;
  return tx->Commit();
}

Status Tx::Commit() { return End("COMMIT"); }

Status Tx::Rollback() { return End("ROLLBACK"); }

// --- Cursor ---

Cursor::Cursor(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn,
               std::unique_ptr<detail::RowSource> source)
    : pool_(std::move(pool)), conn_(std::move(conn)), source_(std::move(source)) {}

Cursor::Cursor(Cursor&&) noexcept = default;

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    Close();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    source_ = std::move(other.source_);
  }
  return *this;
}

Cursor::~Cursor() { Close(); }

Status Cursor::Each(const RowFunc& each) {
  if (!source_) return ErrConnDone;
  std::vector<Value> row;
  Status outcome;
  for (;;) {
    auto more = source_->Next(row);
    if (!more) {
      outcome = more.error();
      break;
    }
    if (!*more) break;
    if (auto s = each(row); !s) {
      outcome = s;
      break;
    }
  }
  Close();
  return outcome;
}

void Cursor::Close() {
  // The query stops before its connection can go back to the pool.
  source_.reset();
  if (conn_) pool_->Release(std::move(conn_));
  conn_.reset();
}

// --- CopyIn ---

namespace {
// What a COPY gathers before it sends: few round trips, little memory.
constexpr std::size_t kCopySendBytes = 256 * 1024;
}  // namespace

Status CopyIn::Row(const Args& row) {
  if (!impl_) return ErrTxDone;
  if (auto s = AppendCopyText(pending_, row); !s) return s;
  if (pending_.size() < kCopySendBytes) return {};
  auto sent = impl_->Put(pending_);
  pending_.clear();
  return sent;
}

Result<std::int64_t> CopyIn::End() {
  if (!impl_) return ErrTxDone;
  if (!pending_.empty()) {
    auto sent = impl_->Put(pending_);
    pending_.clear();
    if (!sent) {
      impl_->Abandon();
      return sent.error();
    }
  }
  return impl_->End();
}

std::optional<std::int64_t> CopyIn::RefusedRow() const {
  if (!impl_) return std::nullopt;
  return impl_->RefusedLine();
}

// --- Stmt ---

Result<ExecResult> Stmt::Exec(const Args& args) {
  if (!impl_) return ErrTxDone;
  return impl_->Exec(args);
}

Result<Rows> Stmt::Query(const Args& args) {
  if (!impl_) return ErrTxDone;
  return impl_->Query(args);
}

void Stmt::Close() {
  if (impl_) impl_->Close();
}

// --- opening ---

bool NamesPostgres(std::string_view name) {
  return name.starts_with("postgres://") || name.starts_with("postgresql://");
}

Result<std::unique_ptr<Conn>> Open(std::string_view name) {
  if (NamesPostgres(name)) return OpenPostgres(name);
  return OpenSQLite(name);
}

Status CheckSQLitePath(std::string_view path) {
  // Taken as a file name, such a string would make a new database named
  // after it, password and all.
  if (common::IsKeywordConnectionString(path)) {
    return Error::New(
        fmt::format("{} reads as a PostgreSQL keyword connection string, not a SQLite file path: give "
                    "PostgreSQL as a postgres:// URL, such as postgres://user:password@host:5432/dbname",
                    common::Quote(common::MaskPassword(path))));
  }
  // Windows would answer a device there, and SQLite then fails late or
  // waits on the device for good.
  return platform::CheckReservedNames(path);
}

Result<std::unique_ptr<Conn>> OpenSQLite(std::string_view path) {
  if (Status checked = CheckSQLitePath(path); !checked) return checked.error();
  auto pool = std::make_shared<detail::Pool>([p = std::string(path)] { return detail::ConnectSQLite(p); });
  std::unique_ptr<Conn> conn(new Conn(pool, Dialect::SQLite));
  {
    auto first = pool->Acquire();
    if (!first) return first.error();
    detail::Lease lease(*pool, std::move(*first));
    if (auto s = lease->Ping(); !s) return s.error();
  }
  // Every pooled connection sets busy_timeout and foreign_keys itself when it
  // opens (they are per-connection); running them here as well keeps the
  // error texts of a database that refuses them.
  for (std::string_view pragma : {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=ON"}) {
    if (auto done = conn->Exec(pragma); !done) return Wrap(done.error(), fmt::format("failed to set {}", pragma));
  }
  if (auto done = conn->Exec(SchemaSQLite()); !done) return Wrap(done.error(), "failed to initialize sqlite schema");
  return conn;
}

Result<std::unique_ptr<Conn>> OpenPostgres(std::string_view url) {
  auto pool = std::make_shared<detail::Pool>([u = std::string(url)] { return detail::ConnectPostgres(u); });
  std::unique_ptr<Conn> conn(new Conn(pool, Dialect::Postgres));
  {
    auto first = pool->Acquire();
    if (!first) return Wrap(first.error(), "failed to connect to postgres");
    detail::Lease lease(*pool, std::move(*first));
    if (auto s = lease->Ping(); !s) return Wrap(s.error(), "failed to connect to postgres");
  }
  if (auto done = conn->Exec(SchemaPostgres()); !done)
    return Wrap(done.error(), "failed to initialize postgres schema");
  return conn;
}

}  // namespace vesk::db
