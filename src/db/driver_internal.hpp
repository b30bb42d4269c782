// The engine side of the database layer: one open connection of one engine,
// and the pool that hands them out. Private to the db module.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace vesk::db::detail {

// A statement prepared on one connection. Closed at the latest when the
// transaction that made it ends.
class PreparedImpl {
 public:
  virtual ~PreparedImpl() = default;
  virtual Result<ExecResult> Exec(const Args& args) = 0;
  virtual Result<Rows> Query(const Args& args) = 0;
  virtual void Close() = 0;
};

// A COPY FROM STDIN running on one connection; the connection runs nothing
// else until it ends.
class CopyInImpl {
 public:
  virtual ~CopyInImpl() = default;
  // Sends a piece of COPY text data (whole lines).
  virtual Status Put(std::string_view data) = 0;
  // Ends the data: the rows stored, or the server's error.
  virtual Result<std::int64_t> End() = 0;
  // Ends an unfinished COPY with a failure, so that nothing of it is stored
  // and the connection can go on; nothing when it has ended.
  virtual void Abandon() = 0;
  // After End failed: the line of the data at which the server refused it,
  // counted from 1, when the server named one.
  virtual std::optional<std::int64_t> RefusedLine() const { return std::nullopt; }
};

// The rows of one running query on one connection. Destroying it before
// the end stops the query, so that the connection can serve the next one.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // The next row into `row` (resized to the column count): true with a row,
  // false after the last; an error ends the rows.
  virtual Result<bool> Next(std::vector<Value>& row) = 0;
};

// One connection of one engine. Used by one thread at a time; SQL arrives
// here already rebound for the engine.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Status Ping() = 0;
  // Runs a statement, or a whole script when `args` is empty.
  virtual Result<ExecResult> Exec(std::string_view sql, const Args& args) = 0;
  virtual Result<Rows> Query(std::string_view sql, const Args& args) = 0;
  virtual Result<std::shared_ptr<PreparedImpl>> Prepare(std::string_view sql) = 0;
  // Starts a query whose rows are fetched one at a time; the statement's own
  // failure (and that of its first row) is returned here.
  virtual Result<std::unique_ptr<RowSource>> Stream(std::string_view sql, const Args& args) = 0;
  // Starts a COPY FROM STDIN; only engines that have one take it.
  virtual Result<std::shared_ptr<CopyInImpl>> CopyIn(std::string_view sql) {
    (void)sql;
    return Error::New("copy: this database engine takes no COPY FROM STDIN");
  }
  // The statement that starts a transaction on this engine.
  virtual std::string_view BeginStatement() const = 0;
  // The statement that starts a transaction which only reads, all of it
  // from one committed state of the database.
  virtual std::string_view ReadBeginStatement() const = 0;
  // False once the connection is known to be unusable; the pool drops it.
  virtual bool Healthy() const { return true; }
};

using Connector = std::function<Result<std::unique_ptr<Connection>>()>;

// Connections open on demand, kept idle for reuse; no limits of any kind.
class Pool {
 public:
  explicit Pool(Connector connect) : connect_(std::move(connect)) {}

  // An idle connection, or a new one.
  Result<std::unique_ptr<Connection>> Acquire();
  // Hands a connection back for reuse (or drops it when unusable or closed).
  void Release(std::unique_ptr<Connection> conn);
  // Refuses new work, waits for every checked-out connection, closes all.
  void Close();

  // Held by every SQLite write of this process from its first statement to
  // its end: writers queue here instead of meeting SQLite's own lock, whose
  // busy wait gives up after five seconds. Recursive, so that a write the
  // same thread starts inside its own transaction meets SQLite's answer as
  // before instead of waiting for itself.
  std::recursive_mutex& WriteLock() { return write_lock_; }

 private:
  std::recursive_mutex write_lock_;
  Connector connect_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t in_use_ = 0;
  bool closed_ = false;
};

// Checked-out connection that goes back to its pool when it leaves scope.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() { pool_.Release(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection* operator->() { return conn_.get(); }

 private:
  Pool& pool_;
  std::unique_ptr<Connection> conn_;
};

Result<std::unique_ptr<Connection>> ConnectSQLite(const std::string& path);
Result<std::unique_ptr<Connection>> ConnectPostgres(const std::string& url);

}  // namespace vesk::db::detail
