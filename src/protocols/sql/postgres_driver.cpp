// PostgreSQL through libpq. Statements are sent without blocking and waited for on a waiter, so a
// context's deadline or stop cancels a statement on the server and returns at once.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "platform/wait.hpp"
#include "protocols/sql/drivers.hpp"

namespace tarveloquin::protocols::sql {
namespace {

// libpq's messages run over several lines ("ERROR:  ..." then "DETAIL:  ...", or a line per address
// tried with an indented hint below it); log lines and the status hold one line each, so the
// lines are joined with "; ".
std::string PgOneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return "postgres: " + out;
}

std::string ErrorText(PGconn* conn) { return PgOneLine(PQerrorMessage(conn)); }

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class PostgresConn final : public Conn {
 public:
  // Without an eventfd (the process is out of descriptors) a stop is noticed only when the
  // statement ends or the context's deadline passes.
  explicit PostgresConn(PGconn* conn)
      : conn_(conn), waiter_(platform::Waiter::Open().value_or(platform::Waiter())) {
    PQsetnonblocking(conn_, 1);
    // Notices ("relation already exists, skipping") are not errors and go nowhere.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~PostgresConn() override { PQfinish(conn_); }

  base::Status Ping(const base::Context& ctx) override {
    auto r = Run(ctx, "SELECT 1", {});
    if (!r) return base::Fail(std::move(r.error()));
    return {};
  }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  std::span<const Arg> args) override {
    auto r = Run(ctx, sql, args);
    if (!r) return base::Fail(std::move(r.error()));
    return std::strtoll(PQcmdTuples(r->get()), nullptr, 10);
  }

  base::Result<std::int64_t> QueryInt64(const base::Context& ctx, std::string_view sql) override {
    auto r = Run(ctx, sql, {});
    if (!r) return base::Fail(std::move(r.error()));
    if (PQntuples(r->get()) < 1 || PQnfields(r->get()) < 1) {
      return base::Fail("sql: no rows in result set");
    }
    return std::strtoll(PQgetvalue(r->get(), 0, 0), nullptr, 10);
  }

  base::Status ExecBatch(const base::Context& ctx, std::string_view sql,
                         std::span<const ArgRow> rows) override {
    if (auto r = Run(ctx, "BEGIN", {}); !r) return base::Fail(std::move(r.error()));
    auto fail = [&](base::Error err) -> base::Status {
      if (!broken_) (void)Run(base::Context(), "ROLLBACK", {});
      return base::Fail(std::move(err));
    };
    std::string text(sql);
    if (!Send(ctx, [&] { return PQsendPrepare(conn_, "", text.c_str(), 0, nullptr); })) {
      return fail(base::Error(ErrorText(conn_)));
    }
    if (auto r = Collect(ctx); !r) return fail(std::move(r.error()));
    for (const ArgRow& row : rows) {
      Params p(row);
      bool sent = Send(ctx, [&] {
        return PQsendQueryPrepared(conn_, "", p.Count(), p.Values(), nullptr, nullptr, 0);
      });
      if (!sent) return fail(base::Error(ErrorText(conn_)));
      if (auto r = Collect(ctx); !r) return fail(std::move(r.error()));
    }
    if (auto r = Run(ctx, "COMMIT", {}); !r) return fail(std::move(r.error()));
    return {};
  }

  bool Broken() const override { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

 private:
  // Parameters in text form; the server reads each as the type its place asks for.
  class Params {
   public:
    explicit Params(std::span<const Arg> args) {
      texts_.reserve(args.size());
      for (const Arg& a : args) {
        if (const auto* d = std::get_if<double>(&a)) {
          texts_.push_back(base::FormatFloat(*d, 'g', 17));
        } else if (const auto* s = std::get_if<std::string>(&a)) {
          texts_.push_back(*s);
        } else if (const auto* t = std::get_if<base::Time>(&a)) {
          texts_.push_back(base::FormatRfc3339MilliUtc(*t));
        } else {
          texts_.emplace_back();
        }
      }
      for (std::size_t i = 0; i < args.size(); ++i) {
        ptrs_.push_back(std::holds_alternative<std::monostate>(args[i]) ? nullptr
                                                                        : texts_[i].c_str());
      }
    }
    int Count() const { return static_cast<int>(ptrs_.size()); }
    const char* const* Values() const { return ptrs_.data(); }

   private:
    std::vector<std::string> texts_;
    std::vector<const char*> ptrs_;
  };

  base::Result<ResultPtr> Run(const base::Context& ctx, std::string_view sql,
                              std::span<const Arg> args) {
    std::string text(sql);
    Params p(args);
    bool sent = Send(ctx, [&] {
      return PQsendQueryParams(conn_, text.c_str(), p.Count(), nullptr, p.Values(), nullptr,
                               nullptr, 0);
    });
    if (!sent) return base::Fail(ErrorText(conn_));
    return Collect(ctx);
  }

  template <typename F>
  bool Send(const base::Context& ctx, F&& send) {
    if (send() == 0) {
      broken_ = PQstatus(conn_) != CONNECTION_OK;
      return false;
    }
    // Flush what the non-blocking connection still holds.
    while (true) {
      int f = PQflush(conn_);
      if (f == 0) return true;
      if (f < 0 || !Wait(ctx, POLLOUT)) {
        broken_ = true;
        return false;
      }
    }
  }

  // Waits until the socket is ready for `events`; false when the context ended or the wait
  // failed (the reason is in waitError_).
  bool Wait(const base::Context& ctx, short events) {
    const platform::WaitResult waited = waiter_.Wait(ctx, PQsocket(conn_), events);
    switch (waited.end) {
      case platform::WaitEnd::kReady:
        return true;
      case platform::WaitEnd::kFailed:
        waitError_ = base::ErrnoError("postgres: poll", waited.errnum);
        return false;
      case platform::WaitEnd::kStopped:
      case platform::WaitEnd::kDeadline:
        break;
    }
    waitError_ = platform::StoppedError(ctx);
    return false;
  }

  // Reads every result of the statement sent last; the first failed one is the error.
  base::Result<ResultPtr> Collect(const base::Context& ctx) {
    while (PQisBusy(conn_) != 0) {
      if (!Wait(ctx, POLLIN)) {
        Cancel();
        return base::Fail(waitError_);
      }
      if (PQconsumeInput(conn_) == 0) {
        broken_ = true;
        return base::Fail(ErrorText(conn_));
      }
    }
    ResultPtr last;
    std::optional<base::Error> failure;
    while (PGresult* r = PQgetResult(conn_)) {
      ResultPtr res(r);
      ExecStatusType st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !failure) {
        failure = base::Error(PgOneLine(PQresultErrorMessage(r)));
      }
      last = std::move(res);
      if (PQisBusy(conn_) != 0 && PQconsumeInput(conn_) == 0) {
        broken_ = true;
        return base::Fail(ErrorText(conn_));
      }
    }
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    if (failure) return base::Fail(std::move(*failure));
    return last;
  }

  // Asks the server to stop the running statement, then drops what it sends; a connection that
  // cannot be brought back in step is given up.
  void Cancel() {
    if (PGcancel* c = PQgetCancel(conn_)) {
      std::array<char, 256> err{};
      PQcancel(c, err.data(), static_cast<int>(err.size()));
      PQfreeCancel(c);
    }
    base::Context drain = base::Context().WithTimeout(std::chrono::seconds(5));
    while (PQisBusy(conn_) != 0) {
      if (!Wait(drain, POLLIN) || PQconsumeInput(conn_) == 0) {
        broken_ = true;
        return;
      }
    }
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) broken_ = true;
  }

  PGconn* conn_;
  platform::Waiter waiter_;  // woken when the waiting context stops
  bool broken_ = false;
  base::Error waitError_;
};

}  // namespace

Connector PostgresConnector(ServerSettings settings) {
  return [settings = std::move(settings)](
             const base::Context& ctx) -> base::Result<std::unique_ptr<Conn>> {
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::string url = PostgresUrl(settings);
    std::string ca = settings.tls == "verify" ? TrustedCaFile() : std::string();
    std::array<const char*, 3> keys = {"dbname", nullptr, nullptr};
    std::array<const char*, 3> values = {url.c_str(), nullptr, nullptr};
    if (!ca.empty()) {
      keys[1] = "sslrootcert";
      values[1] = ca.c_str();
    }
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn == nullptr) return base::Fail("postgres: out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
      // libpq's own connect time-out has no code of its own: only its text tells.
      std::string text = ErrorText(conn);
      bool timedOut = text.find("timeout expired") != std::string::npos;
      base::Error err(std::move(text), timedOut ? &base::kTimeout : nullptr);
      PQfinish(conn);
      return base::Fail(std::move(err));
    }
    return std::unique_ptr<Conn>(new PostgresConn(conn));
  };
}

}  // namespace tarveloquin::protocols::sql
