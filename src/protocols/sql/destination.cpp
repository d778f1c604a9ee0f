#include "protocols/sql/destination.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "diag/log_fn.hpp"
#include "protocols/sql/drivers.hpp"

namespace tarveloquin::protocols::sql {
namespace {

// `now` moved back by `days` calendar days of the local calendar, keeping the time of day.
base::Time DaysBefore(base::Time now, std::int64_t days) {
  base::Time local = now.Local();
  base::Time::Civil c = local.Fields();
  std::int64_t wall = (base::DaysFromCivil(c.year, c.month, c.day) - days) * 86400 + c.hour * 3600 +
                      c.minute * 60 + c.second;
  std::int64_t unix = wall - base::LocalOffsetAt(wall - local.OffsetSeconds());
  return base::Time::FromUnix(unix, now.Nanosecond());
}

// Cuts `text` to `limit` characters (UTF-16 code units when `utf16`); true when it was cut.
bool CutTo(std::string& text, std::size_t limit, bool utf16) {
  if (limit == 0) return false;
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    base::Rune r = base::DecodeRune(std::string_view(text).substr(pos));
    std::size_t width = utf16 && r.code > 0xFFFF ? 2 : 1;
    if (units + width > limit) {
      text.resize(pos);
      return true;
    }
    units += width;
    pos += r.length > 0 ? r.length : 1;
  }
  return false;
}

}  // namespace

SqlDestination::SqlDestination(Config cfg, adapter::Deps deps, base::Clock& clock)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      clock_(clock),
      dialect_(FindDialect(cfg_.dialect) != nullptr ? FindDialect(cfg_.dialect)
                                                    : FindDialect("sqlite")) {
  status_ = {.state = std::string(adapter::kStateDisconnected), .since = clock_.Now()};
}

SqlDestination::~SqlDestination() { Close(); }

routing::BatchSettings SqlDestination::BatchSize() {
  return {.size = static_cast<int>(cfg_.batchSize),
          .wait = std::chrono::milliseconds(cfg_.batchWaitMs)};
}

adapter::Status SqlDestination::Status() {
  std::lock_guard lk(mu_);
  return status_;
}

void SqlDestination::SetStatus(std::string_view state, std::string lastError, bool announce) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (status_.state == state && status_.lastError == lastError) return;
    changed = status_.state != state;
    status_ = {.state = std::string(state), .lastError = lastError, .since = clock_.Now()};
  }
  if (!changed || !announce || !deps_.logf) return;
  if (state == adapter::kStateError) {
    diag::Logf(deps_.logf, "warning", "destination {}: {}", deps_.name, lastError);
  } else if (state == adapter::kStateConnected) {
    diag::Logf(deps_.logf, "info", "destination {}: connected to {} database", deps_.name,
               cfg_.dialect);
  }
}

void SqlDestination::Start(const base::Context& ctx) {
  SetStatus(adapter::kStateConnecting, "");
  std::lock_guard lk(taskMu_);
  if (startTask_) return;
  startTask_.emplace(
      "sql " + deps_.name, [this](const base::Context& c) { (void)Connection(c); }, deps_.logf,
      ctx);
}

std::shared_ptr<Database> SqlDestination::Handle() {
  std::lock_guard lk(mu_);
  return db_;
}

void SqlDestination::Close() {
  {
    std::lock_guard lk(taskMu_);
    if (startTask_) startTask_->Stop();
  }
  std::shared_ptr<Database> db;
  {
    std::lock_guard lk(mu_);
    db.swap(db_);
  }
  if (db) db->Close();
  std::lock_guard lk(taskMu_);
  if (purgeTask_) purgeTask_->Stop();
}

void SqlDestination::WaitRetention() {
  std::lock_guard lk(taskMu_);
  if (!purgeTask_) return;
  // The body ends by itself within its limit; joining it is all that is asked here.
  while (!purgeDone_.load()) purgeDone_.wait(false);
}

base::Result<Connector> SqlDestination::MakeConnector() const {
  std::string password = deps_.secret ? deps_.secret("password") : std::string();
  std::string_view name = dialect_->name;
  if (name == "postgres") return PostgresConnector(Settings(cfg_, std::move(password)));
  if (name == "mysql") return MysqlConnector(Settings(cfg_, std::move(password)));
  if (name == "sqlserver") return SqlServerConnector(Settings(cfg_, std::move(password)));
  auto file = HistoryFile(cfg_.file, deps_.dataDir);
  if (!file) return base::Fail(std::move(file.error()));
  return SqliteConnector(std::move(*file));
}

base::Result<std::shared_ptr<Database>> SqlDestination::Open(const base::Context& ctx) {
  // The name goes into the statements as it is: one that was never validated (a connection test
  // of a submitted form, a stored project) must not reach them.
  if (!ValidTableName(cfg_.table)) return base::Fail(std::string(kTableNameRule));
  auto connector = MakeConnector();
  if (!connector) return base::Fail(std::move(connector.error()));
  auto db = std::make_shared<Database>(std::move(*connector), clock_);
  base::Context limited = ctx.WithTimeout(std::chrono::milliseconds(cfg_.timeoutMs));
  if (auto st = db->Ping(limited); !st) {
    db->Close();
    return base::Fail(std::move(st.error()));
  }
  if (cfg_.createTable) {
    for (const std::string& statement : Ddl(*dialect_, cfg_.table)) {
      if (auto r = db->Exec(limited, statement, {}); !r) {
        db->Close();
        return base::Fail(base::Wrapf(std::move(r.error()), "create table"));
      }
    }
  }
  return db;
}

base::Result<std::shared_ptr<Database>> SqlDestination::Connection(const base::Context& ctx) {
  if (auto db = Handle()) return db;
  std::lock_guard single(openMu_);  // a second caller waits for the first opening
  if (auto db = Handle()) return db;
  auto db = Open(ctx);
  if (!db) {
    SetStatus(adapter::kStateError, db.error().Message());
    return base::Fail(std::move(db.error()));
  }
  {
    std::lock_guard lk(mu_);
    db_ = *db;
    insert_ = InsertSql(*dialect_, cfg_.table);
  }
  SetStatus(adapter::kStateConnected, "");
  return db;
}

void SqlDestination::Refused(const base::Context& ctx, Database& db, const base::Error& err) {
  // A statement the database refused (a locked or missing table, a value it will not take) on a
  // connection that still answers keeps the connection: the retry writes on it, and reconnecting
  // would only read as a recovery.
  if (!ctx.Done() && !base::IsTimeout(err)) {
    base::Context limited = ctx.WithTimeout(std::chrono::milliseconds(cfg_.timeoutMs));
    if (db.Ping(limited)) {
      keptThroughRefusal_ = true;
      SetStatus(adapter::kStateError, err.Message());
      return;
    }
  }
  Reset(err);
}

void SqlDestination::Reset(const base::Error& err) {
  keptThroughRefusal_ = false;
  std::shared_ptr<Database> db;
  {
    std::lock_guard lk(mu_);
    db.swap(db_);
  }
  if (db) db->Close();
  SetStatus(adapter::kStateError, err.Message());
}

Arg SqlDestination::TimeArg(base::Time t) const {
  if (dialect_->name == "sqlite") return base::FormatRfc3339MilliUtc(t);
  return t.Utc();
}

adapter::TestResult SqlDestination::Test(const base::Context& ctx) {
  base::Instant start = clock_.Steady();
  std::optional<std::int64_t> count;
  std::optional<base::Error> failure;
  auto db = Open(ctx);
  if (db) {
    base::Context limited = ctx.WithTimeout(std::chrono::milliseconds(cfg_.timeoutMs));
    auto n = (*db)->QueryInt64(limited, CountSql(*dialect_, cfg_.table));
    if (n) {
      count = *n;
    } else if (cfg_.createTable) {
      failure = n.error();
    } else {
      failure = base::Wrapf(n.error(), "connected, but table {} cannot be read", cfg_.table);
    }
    (*db)->Close();
  } else {
    failure = db.error();
  }
  adapter::TestResult result;
  if (count) {
    result.ok = true;
    result.message =
        fmt::format("Connected. Table {} is ready and holds {} rows.", cfg_.table, *count);
  } else if (base::IsTimeout(*failure)) {
    result.message = "timed out while connecting to the database";
  } else {
    result.message = failure->Message();
  }
  result.durationMs = std::chrono::duration<double, std::milli>(clock_.Steady() - start).count();
  return result;
}

base::Status SqlDestination::Write(const base::Context& ctx, Database& db,
                                   const std::vector<Row>& rows, int& cut) {
  std::vector<ArgRow> args;
  args.reserve(rows.size());
  for (const Row& r : rows) {
    std::string device = r.device, tag = r.tag, quality = r.quality, unit = r.unit;
    bool wasCut = CutTo(device, dialect_->nameLimit, dialect_->utf16Limits);
    wasCut |= CutTo(tag, dialect_->nameLimit, dialect_->utf16Limits);
    wasCut |= CutTo(quality, dialect_->qualityLimit, dialect_->utf16Limits);
    wasCut |= CutTo(unit, dialect_->unitLimit, dialect_->utf16Limits);
    std::optional<std::string> text = r.text;
    if (text && dialect_->textByteLimit > 0 && text->size() > dialect_->textByteLimit) {
      text->resize(base::CutUtf8(*text, dialect_->textByteLimit).size());
      wasCut = true;
    }
    if (wasCut) ++cut;
    ArgRow a;
    a.reserve(7);
    a.emplace_back(TimeArg(r.time));
    a.emplace_back(std::move(device));
    a.emplace_back(std::move(tag));
    a.emplace_back(r.number ? Arg(*r.number) : Arg());
    a.emplace_back(text ? Arg(std::move(*text)) : Arg());
    a.emplace_back(std::move(quality));
    a.emplace_back(unit.empty() ? Arg() : Arg(std::move(unit)));
    args.push_back(std::move(a));
  }
  std::string insert;
  {
    std::lock_guard lk(mu_);
    insert = insert_;
  }
  return db.ExecBatch(ctx, insert, args);
}

base::Status SqlDestination::Send(const base::Context& ctx, const adapter::Message& message) {
  // Text payloads are read as JSON too: a template may write rows as text.
  Payload one{Rows(message.payload, clock_.Now()), message.payload.size()};
  return WritePayloads(ctx, std::span<Payload>(&one, 1));
}

adapter::RunResult SqlDestination::SendRun(const base::Context& ctx,
                                           std::span<const adapter::Message> messages) {
  // A backlog goes in transactions of about batchSize rows, as live traffic does: consecutive
  // messages are written together until they hold that many.
  std::vector<Payload> payloads;
  payloads.reserve(messages.size());
  for (const adapter::Message& m : messages) {
    payloads.push_back(Payload{Rows(m.payload, clock_.Now()), m.payload.size()});
  }
  adapter::RunResult result;
  const std::size_t want = cfg_.batchSize > 1 ? static_cast<std::size_t>(cfg_.batchSize) : 1;
  std::size_t at = 0;
  while (at < payloads.size()) {
    if (ctx.Done()) {
      result.status = base::Fail("the delivery is stopping");
      break;
    }
    std::size_t end = at;
    std::size_t rows = 0;
    while (end < payloads.size() && (end == at || rows < want)) {
      if (payloads[end].read) rows += payloads[end].read->rows.size();
      ++end;
    }
    result.status = WritePayloads(ctx, std::span<Payload>(payloads).subspan(at, end - at));
    if (!result.status) break;
    result.delivered += end - at;
    at = end;
  }
  return result;
}

base::Status SqlDestination::WritePayloads(const base::Context& ctx, std::span<Payload> payloads) {
  base::Instant start = clock_.Steady();
  std::vector<Row> rows;
  std::size_t bytes = 0;
  std::string skipped;
  int skippedCount = 0;
  for (Payload& p : payloads) {
    bytes += p.bytes;
    if (!p.read) {
      Traffic(0, p.bytes, start, "error", "payload skipped: " + p.read.error().Message());
      continue;
    }
    if (p.read->skipped > 0) {
      if (skippedCount == 0) skipped = p.read->firstSkip;
      skippedCount += p.read->skipped;
    }
    if (rows.empty()) {
      rows = std::move(p.read->rows);
    } else {
      for (Row& r : p.read->rows) rows.push_back(std::move(r));
    }
  }
  if (skippedCount > 0) {
    skipped = fmt::format("{} unreadable element(s) skipped: {}", skippedCount, skipped);
  }
  if (rows.empty()) {
    if (!skipped.empty()) Traffic(0, bytes, start, "error", "payload skipped: " + skipped);
    return {};
  }
  auto db = Connection(ctx);
  if (!db) {
    Traffic(rows.size(), bytes, start, "error", db.error().Message());
    return base::Fail(std::move(db.error()));
  }
  int cut = 0;
  base::Context limited = ctx.WithTimeout(std::chrono::milliseconds(cfg_.timeoutMs));
  if (auto st = Write(limited, **db, rows, cut); !st) {
    Traffic(rows.size(), bytes, start, "error", st.error().Message());
    Refused(ctx, **db, st.error());
    return st;
  }
  if (keptThroughRefusal_) {
    // The connection never went: taking writes again is no new connection.
    keptThroughRefusal_ = false;
    SetStatus(adapter::kStateConnected, "", false);
  }
  std::string note;
  if (!skipped.empty() || cut > 0) {
    note = fmt::format("{} row(s)", rows.size());
    if (!skipped.empty()) note += "; " + skipped;
    if (cut > 0) note += fmt::format("; {} row(s) cut to the column sizes", cut);
  }
  Traffic(rows.size(), bytes, start, "ok", std::move(note));
  Purge(*db);
  return {};
}

void SqlDestination::Traffic(std::size_t rows, std::size_t bytes, base::Instant start,
                             std::string_view status, std::string note) {
  if (!deps_.traffic) return;
  if (note.empty()) note = fmt::format("{} row(s)", rows);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock_.Steady() - start);
  deps_.traffic({.time = clock_.Now(),
                 .protocol = "sql",
                 .destination = deps_.name,
                 .action = "INSERT",
                 .target = cfg_.table,
                 .qos = 0,
                 .bytes = static_cast<std::int64_t>(bytes),
                 .durationMs = static_cast<double>(micros.count()) / 1000.0,
                 .status = std::string(status),
                 .note = std::move(note)});
}

void SqlDestination::Purge(std::shared_ptr<Database> db) {
  if (cfg_.retentionDays <= 0) return;
  {
    std::lock_guard lk(mu_);
    base::Time now = clock_.Now();
    if (!lastPurge_.IsZero() && now.Sub(lastPurge_) <= kPurgeEvery) return;
    lastPurge_ = now;
  }
  std::lock_guard lk(taskMu_);
  if (purgeTask_) purgeTask_->Stop();  // ended long ago: its limit is far below the hour
  ++purgeRuns_;
  purgeDone_ = false;
  purgeTask_.emplace(
      "sql retention " + deps_.name,
      [this, db = std::move(db)](const base::Context& ctx) {
        base::Time cutoff = DaysBefore(clock_.Now(), cfg_.retentionDays);
        Arg arg = TimeArg(cutoff);
        auto removed = db->Exec(ctx.WithTimeout(kPurgeLimit), DeleteOlderSql(*dialect_, cfg_.table),
                                std::span<const Arg>(&arg, 1));
        if (removed && *removed > 0 && deps_.logf) {
          diag::Logf(deps_.logf, "info", "destination {}: removed {} rows older than {} days",
                     deps_.name, *removed, cfg_.retentionDays);
        }
        purgeDone_ = true;
        purgeDone_.notify_all();
      },
      deps_.logf);
}

}  // namespace tarveloquin::protocols::sql
