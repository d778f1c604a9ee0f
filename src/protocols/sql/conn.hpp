// One small interface over the databases' client libraries, and the handle the destination holds:
// a pool of at most two connections that closes connections left idle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::sql {

// A bound parameter: NULL, a number, a text, or a point in time (each client library binds it as
// UTC with its milliseconds).
using Arg = std::variant<std::monostate, double, std::string, base::Time>;
using ArgRow = std::vector<Arg>;

// One connection of a client library. Used by one task at a time (the pool hands it out). Every
// call honours the context's deadline where the library lets it; a deadline that passes gives an
// error of kind base::kDeadlineExceeded. Statements use the dialect's own placeholders.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  // Runs one statement; gives the number of rows it changed.
  virtual base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                          std::span<const Arg> args) = 0;
  // The first column of the first row, as a 64-bit integer.
  virtual base::Result<std::int64_t> QueryInt64(const base::Context& ctx, std::string_view sql) = 0;
  // Begins a transaction, prepares `sql` in it and runs it once per row in order; the first
  // failure rolls the transaction back and is returned. Otherwise commits.
  virtual base::Status ExecBatch(const base::Context& ctx, std::string_view sql,
                                 std::span<const ArgRow> rows) = 0;
  // True once the connection is known to be unusable; the pool then closes it.
  virtual bool Broken() const = 0;
};

using Connector = std::function<base::Result<std::unique_ptr<Conn>>(const base::Context& ctx)>;

inline constexpr int kMaxOpen = 2;
inline constexpr base::Duration kIdleClose = std::chrono::minutes(5);

// The open database of a destination: connections are made on demand through `connect`, at most
// kMaxOpen at once (a caller waits for a free one until its context ends), and a connection unused
// for kIdleClose on `clock` is closed by the pool's own task. Safe for use by several tasks.
class Database {
 public:
  Database(Connector connect, base::Clock& clock, int maxOpen = kMaxOpen,
           base::Duration idleClose = kIdleClose);
  ~Database();  // Close()
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  base::Status Ping(const base::Context& ctx);
  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  std::span<const Arg> args);
  base::Result<std::int64_t> QueryInt64(const base::Context& ctx, std::string_view sql);
  base::Status ExecBatch(const base::Context& ctx, std::string_view sql,
                         std::span<const ArgRow> rows);

  // Closes the idle connections and every busy one when it comes back; later calls fail with
  // "sql: database is closed". Twice is harmless.
  void Close();
  // Connections open right now (idle and busy).
  int OpenCount() const;

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    base::Instant since;
  };
  base::Result<std::unique_ptr<Conn>> Take(const base::Context& ctx);
  void Give(std::unique_ptr<Conn> conn);
  template <typename F>
  auto With(const base::Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>()));
  void Sweep(const base::Context& ctx);

  // Set at construction.
  const Connector connect_;
  base::Clock& clock_;
  const int maxOpen_;
  const base::Duration idleClose_;

  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  // Guarded by mu_.
  std::vector<Idle> idle_;  // oldest first
  int open_ = 0;            // idle + busy + being opened
  bool closed_ = false;

  base::Signal wake_;  // a connection went idle: the sweeper looks again
  std::optional<base::Task> sweeper_;
};

}  // namespace tarveloquin::protocols::sql
