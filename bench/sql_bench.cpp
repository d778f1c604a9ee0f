// Rows per second of the "sql" destination: one Send of a batch of 100 or 1000 single-value
// messages (as the delivery worker joins them) into SQLite and into a PostgreSQL server started
// for the run, each against a baseline measured in the same run: the same rows written straight
// through the connection (one transaction, one prepared statement) without reading a payload.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "protocols/sql/dbpeer_test.hpp"
#include "protocols/sql/destination.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sql {
namespace {

base::Json Batch(std::int64_t n) {
  base::Json list = base::Json::array();
  for (std::int64_t i = 0; i < n; ++i) {
    list.push_back({{"device", "Press 1"},
                    {"tag", "tag" + std::to_string(i % 50)},
                    {"value", 12.5 + static_cast<double>(i)},
                    {"quality", "GOOD"},
                    {"unit", "bar"},
                    {"timestamp", "2026-01-01T00:00:00.123Z"}});
  }
  return list;
}

testpeer::Postgres* Server() {
  static auto* pg = new testpeer::Postgres();
  return pg->Missing().empty() ? pg : nullptr;
}

base::Json Config(const std::string& dialect, std::int64_t batch) {
  if (dialect == "sqlite") return {{"batchSize", batch}};
  return {{"dialect", "postgres"},  {"host", "127.0.0.1"},    {"port", Server()->Port()},
          {"database", "postgres"}, {"username", "postgres"}, {"batchSize", batch}};
}

void Destination(benchmark::State& state, const std::string& dialect) {
  if (dialect == "postgres" && Server() == nullptr) {
    state.SkipWithError("postgresql is not installed");
    return;
  }
  testing::TempDir dir;
  adapter::Deps deps{.name = "bench", .dataDir = dir.Path().string()};
  SqlDestination d(*Parse(Config(dialect, state.range(0))), deps);
  adapter::Message m{.payload = base::WriteJson(Batch(state.range(0))),
                     .contentType = "application/json"};
  for (auto _ : state) {
    if (!d.Send(base::Context(), m)) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Baseline(benchmark::State& state, const std::string& dialect) {
  if (dialect == "postgres" && Server() == nullptr) {
    state.SkipWithError("postgresql is not installed");
    return;
  }
  testing::TempDir dir;
  adapter::Deps deps{.name = "bench", .dataDir = dir.Path().string()};
  SqlDestination d(*Parse(Config(dialect, state.range(0))), deps);
  adapter::Message one{.payload = base::WriteJson(Batch(1)), .contentType = "application/json"};
  (void)d.Send(base::Context(), one);  // opens the handle and makes the table
  auto db = d.Handle();
  const Dialect& dl = *FindDialect(dialect);
  std::vector<ArgRow> rows;
  base::Time t = base::Time::FromUnixMilli(1'767'225'600'123);
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    rows.push_back({dialect == "sqlite" ? Arg(base::FormatRfc3339MilliUtc(t)) : Arg(t),
                    std::string("Press 1"), "tag" + std::to_string(i % 50),
                    12.5 + static_cast<double>(i), Arg(), std::string("GOOD"), std::string("bar")});
  }
  std::string insert = InsertSql(dl, "tarveloquin_values");
  for (auto _ : state) {
    if (!db->ExecBatch(base::Context(), insert, rows)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(Baseline, sqlite, std::string("sqlite"))->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK_CAPTURE(Destination, sqlite, std::string("sqlite"))->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK_CAPTURE(Baseline, postgres, std::string("postgres"))->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK_CAPTURE(Destination, postgres, std::string("postgres"))
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime();

}  // namespace
}  // namespace tarveloquin::protocols::sql

BENCHMARK_MAIN();
