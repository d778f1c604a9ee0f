// The live data routes: the current value of every tag, a write to one tag, the recent write
// attempts, trend history, the Modbus frame and destination traffic monitors with their switch,
// and the newest log entries.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "adapter/destination.hpp"
#include "api/query.hpp"
#include "api/server.hpp"
#include "engine/engine.hpp"

namespace tarveloquin::api {

namespace {

constexpr int kTrendMinPoints = 100;
constexpr int kTrendMaxPoints = 4000;
constexpr std::size_t kTrendMaxIds = 16;
constexpr std::int64_t kTrendDefaultSpanMs = 60000;
constexpr std::size_t kLogEntries = 1000;

// A trends time parameter: Unix milliseconds; absent or not a number is 0.
std::int64_t TimeParam(const Request& r, std::string_view name) {
  auto text = QueryValue(r.query, name);
  if (!text) return 0;
  return ParseInteger(*text, true).value_or(0);
}

template <typename T>
base::Json ListOf(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

base::Status Server::LiveRoutes() {
  auto bind = [this](base::Result<Reply> (Server::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  if (auto st = Handle("GET /api/live", kRoleViewer, bind(&Server::Live)); !st) return st;
  if (auto st = Handle("POST /api/tags/{id}/write", kRoleOperator, bind(&Server::WriteTag)); !st) {
    return st;
  }
  return Handle("GET /api/writes", kRoleViewer, bind(&Server::RecentWrites));
}

base::Status Server::DiagnosticRoutes() {
  auto bind = [this](base::Result<Reply> (Server::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  if (auto st = Handle("GET /api/trends", kRoleViewer, bind(&Server::Trends)); !st) return st;
  if (auto st = Handle("GET /api/traffic", kRoleViewer, bind(&Server::Traffic)); !st) return st;
  if (auto st = Handle("POST /api/traffic", kRoleOperator, bind(&Server::SwitchTraffic)); !st) {
    return st;
  }
  return Handle("GET /api/logs", kRoleViewer, bind(&Server::Logs));
}

base::Result<Reply> Server::Live(Request&) {
  // Every value as stored; a reading that is not finite is written as null.
  base::Json out = base::Json::array();
  if (engine_ != nullptr) {
    for (const tags::Value& v : engine_->Tags().Snapshot()) out.push_back(ToJson(v));
  }
  return Reply(std::move(out));
}

base::Result<Reply> Server::WriteTag(Request& r) {
  base::Json value;
  if (auto st = ReadJsonBody(r, [&](base::ObjectReader& rd) { rd.Get("value", value); }); !st) {
    return base::Fail(ApiError(400, "body must be {\"value\": ...}: " + st.error().Message()));
  }
  if (engine_ == nullptr) return base::Fail(ApiError(403, "write refused: no project is running"));
  engine::WriteOutcome out =
      engine_->Write(r.http.ctx, r.Param("id"), value, "api", IdentityOf(r).name);
  if (!out.status) {
    const base::Error& err = out.status.error();
    return base::Fail(ApiError(base::Is(err, adapter::kWriteRefused) ? 403 : 502, err.Message()));
  }
  return Reply(ToJson(out.event));
}

base::Result<Reply> Server::RecentWrites(Request&) {
  base::Json writers;  // null while no project runs
  base::Json writes = base::Json::array();
  if (engine_ != nullptr) {
    if (auto ids = engine_->Writers()) {
      writers = base::Json::array();
      for (const std::string& id : *ids) writers.push_back(id);
    }
    writes = ListOf(engine_->Writes().Snapshot());
  }
  return Reply(base::Json{{"writers", std::move(writers)}, {"writes", std::move(writes)}});
}

base::Result<Reply> Server::Trends(Request& r) {
  std::int64_t now = clock_.Now().UnixMilli();
  std::int64_t to = TimeParam(r, "to");
  if (to == 0) to = now;
  std::int64_t from = TimeParam(r, "from");
  if (from == 0) {
    from = to < std::numeric_limits<std::int64_t>::min() + kTrendDefaultSpanMs
               ? std::numeric_limits<std::int64_t>::min()
               : to - kTrendDefaultSpanMs;
  }
  std::int64_t maxPoints = 0;
  if (auto text = QueryValue(r.query, "maxPoints"))
    maxPoints = ParseInteger(*text, false).value_or(0);
  maxPoints = std::clamp<std::int64_t>(maxPoints, kTrendMinPoints, kTrendMaxPoints);

  base::Json series = base::Json::array();
  std::string ids = QueryValue(r.query, "ids").value_or("");
  std::size_t position = 0;
  for (std::size_t start = 0; position < kTrendMaxIds && start <= ids.size(); position++) {
    std::size_t comma = ids.find(',', start);
    std::string id =
        ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? ids.size() + 1 : comma + 1;
    if (id.empty() || engine_ == nullptr) continue;
    series.push_back(ToJson(engine_->Trends().Query(id, from, to, static_cast<int>(maxPoints))));
  }
  return Reply(base::Json{{"now", now}, {"series", std::move(series)}});
}

base::Result<Reply> Server::Traffic(Request&) {
  if (engine_ == nullptr) {
    return Reply(base::Json{
        {"enabled", false}, {"modbus", base::Json::array()}, {"north", base::Json::array()}});
  }
  return Reply(base::Json{{"enabled", engine_->ModbusTraffic().Enabled()},
                          {"modbus", ListOf(engine_->ModbusTraffic().Snapshot())},
                          {"north", ListOf(engine_->NorthTraffic().Snapshot())}});
}

base::Result<Reply> Server::SwitchTraffic(Request& r) {
  std::optional<bool> enabled;
  bool clear = false;
  // A body that does not read is an empty request.
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               rd.Get("enabled", enabled);
                               rd.Get("clear", clear);
                             });
      !st) {
    enabled.reset();
    clear = false;
  }
  if (engine_ == nullptr) return Reply(base::Json{{"enabled", false}});
  if (enabled) {
    engine_->ModbusTraffic().SetEnabled(*enabled);
    engine_->NorthTraffic().SetEnabled(*enabled);
  }
  if (clear) {
    engine_->ModbusTraffic().Clear();
    engine_->NorthTraffic().Clear();
  }
  return Reply(base::Json{{"enabled", engine_->ModbusTraffic().Enabled()}});
}

base::Result<Reply> Server::Logs(Request& r) {
  std::string level = QueryValue(r.query, "level").value_or("");
  if (level.empty()) level = "debug";
  base::Json out = base::Json::array();
  if (engine_ != nullptr) {
    for (const diag::Entry& e : engine_->Log().Recent(level, kLogEntries)) {
      out.push_back(diag::EntryJson(e));
    }
  }
  return Reply(std::move(out));
}

}  // namespace tarveloquin::api
