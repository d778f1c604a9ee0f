// The alarm routes: the live states of the running project's alarm rules with the alarm history,
// acknowledgement in the caller's name, and clearing the history.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "api/query.hpp"
#include "api/server.hpp"
#include "engine/engine.hpp"

namespace tarveloquin::api {

namespace {

constexpr int kDefaultAlarmEvents = 200;

}  // namespace

base::Status Server::AlarmRoutes() {
  auto bind = [this](base::Result<Reply> (Server::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  if (auto st = Handle("GET /api/alarms", kRoleViewer, bind(&Server::Alarms)); !st) return st;
  if (auto st = Handle("POST /api/alarms/ack", kRoleOperator, bind(&Server::AcknowledgeAlarms));
      !st) {
    return st;
  }
  return Handle("DELETE /api/alarms/history", kRoleAdmin, bind(&Server::ClearAlarmHistory));
}

base::Result<Reply> Server::Alarms(Request& r) {
  int limit = kDefaultAlarmEvents;
  if (auto text = QueryValue(r.query, "limit")) {
    auto n = ParseInteger(*text, false);
    if (n && *n >= 1) limit = static_cast<int>(std::min<std::int64_t>(*n, INT32_MAX));
  }
  base::Json events = base::Json::array();
  base::Json states = base::Json::array();
  if (engine_ != nullptr) {
    for (const auto& e : engine_->AlarmHistory().Events(limit)) events.push_back(ToJson(e));
    for (const auto& s : engine_->AlarmStates()) states.push_back(ToJson(s));
  }
  return Reply(base::Json{{"events", std::move(events)}, {"states", std::move(states)}});
}

base::Result<Reply> Server::AcknowledgeAlarms(Request& r) {
  // A body that does not read is an empty one: it acknowledges every alarm.
  std::string id;
  if (auto st = ReadJsonBody(r, [&](base::ObjectReader& rd) { rd.Get("id", id); }); !st) {
    id.clear();
  }
  int count = engine_ != nullptr ? engine_->AcknowledgeAlarm(id, IdentityOf(r).name) : 0;
  if (count > 0) Audit(r, "alarm-ack", fmt::format("{} alarm(s)", count));
  return Reply(base::Json{{"acknowledged", count}});
}

base::Result<Reply> Server::ClearAlarmHistory(Request& r) {
  if (engine_ != nullptr) engine_->AlarmHistory().Clear();
  Audit(r, "alarm-history-clear", "");
  return Reply(base::Json{{"ok", true}});
}

}  // namespace tarveloquin::api
