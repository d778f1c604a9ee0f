// The "sql" destination: stores routed tag values as rows of one table, one transaction per
// message or batch, and deletes rows older than the retention period at most once an hour.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "protocols/sql/config.hpp"
#include "protocols/sql/conn.hpp"
#include "protocols/sql/dialect.hpp"
#include "protocols/sql/rows.hpp"
#include "routing/batcher.hpp"

namespace tarveloquin::protocols::sql {

// Old rows are deleted at most once per kPurgeEvery, each run within kPurgeLimit.
inline constexpr base::Duration kPurgeEvery = std::chrono::hours(1);
inline constexpr base::Duration kPurgeLimit = std::chrono::seconds(60);

class SqlDestination final : public adapter::Destination, public routing::Batcher {
 public:
  // `clock` (the hour between deletions, the idle close, times of rows without one) must outlive
  // the destination.
  SqlDestination(Config cfg, adapter::Deps deps, base::Clock& clock = base::SystemClock());
  ~SqlDestination() override;

  void Close() override;
  base::Status Send(const base::Context& ctx, const adapter::Message& message) override;
  // Writes runs of messages in transactions of about batchSize rows each.
  adapter::RunResult SendRun(const base::Context& ctx,
                             std::span<const adapter::Message> messages) override;
  void Start(const base::Context& ctx) override;
  adapter::Status Status() override;
  adapter::TestResult Test(const base::Context& ctx) override;
  routing::BatchSettings BatchSize() override;

  // The open handle, if any (for tests and the benchmark).
  std::shared_ptr<Database> Handle();
  // Deletion runs started so far.
  int RetentionRuns() const { return purgeRuns_.load(); }
  // Waits for a running deletion to end.
  void WaitRetention();

 private:
  base::Result<std::shared_ptr<Database>> Connection(const base::Context& ctx);
  base::Result<std::shared_ptr<Database>> Open(const base::Context& ctx);
  base::Result<Connector> MakeConnector() const;
  void Reset(const base::Error& err);
  // After a failed write: keeps a connection that still answers, else Reset.
  void Refused(const base::Context& ctx, Database& db, const base::Error& err);
  // One message's payload read as rows.
  struct Payload {
    base::Result<ReadRows> read;
    std::size_t bytes = 0;
  };
  // Writes the rows of `payloads` in one transaction (a payload that is not rows is skipped).
  base::Status WritePayloads(const base::Context& ctx, std::span<Payload> payloads);
  Arg TimeArg(base::Time t) const;
  // `announce`: a change to "connected" or "error" is logged.
  void SetStatus(std::string_view state, std::string lastError, bool announce = true);
  base::Status Write(const base::Context& ctx, Database& db, const std::vector<Row>& rows,
                     int& cut);
  void Purge(std::shared_ptr<Database> db);
  void Traffic(std::size_t rows, std::size_t bytes, base::Instant start, std::string_view status,
               std::string note);

  // Set at construction.
  const Config cfg_;
  const adapter::Deps deps_;
  base::Clock& clock_;
  const Dialect* const dialect_;  // any other word is treated as sqlite

  std::mutex openMu_;  // one opening at a time; never taken under mu_
  // A refused write kept the connection (the worker's task alone uses it).
  bool keptThroughRefusal_ = false;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<Database> db_;
  std::string insert_;
  adapter::Status status_;
  base::Time lastPurge_;

  std::mutex taskMu_;  // guards the two tasks below
  std::optional<base::Task> startTask_;
  std::optional<base::Task> purgeTask_;
  std::atomic<int> purgeRuns_{0};
  std::atomic<bool> purgeDone_{true};  // the last deletion run has ended
};

}  // namespace tarveloquin::protocols::sql
