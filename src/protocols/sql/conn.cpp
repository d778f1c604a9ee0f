#include "protocols/sql/conn.hpp"

namespace tarveloquin::protocols::sql {

Database::Database(Connector connect, base::Clock& clock, int maxOpen, base::Duration idleClose)
    : connect_(std::move(connect)),
      clock_(clock),
      maxOpen_(maxOpen < 1 ? 1 : maxOpen),
      idleClose_(idleClose) {
  sweeper_.emplace("sql idle close", [this](const base::Context& ctx) { Sweep(ctx); });
}

Database::~Database() { Close(); }

void Database::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  freed_.notify_all();
  idle.clear();
  if (sweeper_) sweeper_->Stop();
}

int Database::OpenCount() const {
  std::lock_guard lk(mu_);
  return open_;
}

base::Result<std::unique_ptr<Conn>> Database::Take(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  while (true) {
    if (closed_) return base::Fail("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      return conn;
    }
    if (open_ < maxOpen_) {
      ++open_;
      lk.unlock();
      auto conn = connect_(ctx);
      if (!conn) {
        lk.lock();
        --open_;
        lk.unlock();
        freed_.notify_one();
        return base::Fail(std::move(conn.error()));
      }
      return conn;
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto ready = [&] { return closed_ || !idle_.empty() || open_ < maxOpen_; };
    if (auto deadline = ctx.Deadline()) {
      freed_.wait_until(lk, ctx.Token(), *deadline, ready);
    } else {
      freed_.wait(lk, ctx.Token(), ready);
    }
    if (!ready()) {
      if (auto err = ctx.Err()) return base::Fail(*err);
    }
  }
}

void Database::Give(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lk(mu_);
    if (!closed_ && !conn->Broken()) {
      idle_.push_back({std::move(conn), clock_.Steady()});
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  wake_.Notify();
  conn.reset();  // a broken or late connection closes outside the lock
}

template <typename F>
auto Database::With(const base::Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>())) {
  auto conn = Take(ctx);
  if (!conn) return base::Fail(std::move(conn.error()));
  auto result = f(**conn);
  Give(std::move(*conn));
  return result;
}

base::Status Database::Ping(const base::Context& ctx) {
  return With(ctx, [&](Conn& c) { return c.Ping(ctx); });
}

base::Result<std::int64_t> Database::Exec(const base::Context& ctx, std::string_view sql,
                                          std::span<const Arg> args) {
  return With(ctx, [&](Conn& c) { return c.Exec(ctx, sql, args); });
}

base::Result<std::int64_t> Database::QueryInt64(const base::Context& ctx, std::string_view sql) {
  return With(ctx, [&](Conn& c) { return c.QueryInt64(ctx, sql); });
}

base::Status Database::ExecBatch(const base::Context& ctx, std::string_view sql,
                                 std::span<const ArgRow> rows) {
  return With(ctx, [&](Conn& c) { return c.ExecBatch(ctx, sql, rows); });
}

void Database::Sweep(const base::Context& ctx) {
  while (!ctx.Done()) {
    std::vector<std::unique_ptr<Conn>> expired;
    base::Duration wait = idleClose_;
    {
      std::lock_guard lk(mu_);
      base::Instant now = clock_.Steady();
      for (auto it = idle_.begin(); it != idle_.end();) {
        base::Duration age = now - it->since;
        if (age >= idleClose_) {
          expired.push_back(std::move(it->conn));
          it = idle_.erase(it);
          --open_;
        } else {
          wait = std::min(wait, idleClose_ - age);
          ++it;
        }
      }
    }
    if (!expired.empty()) freed_.notify_all();
    expired.clear();
    clock_.Sleep(ctx, wait, &wake_);
  }
}

}  // namespace tarveloquin::protocols::sql
