#include "device/status.hpp"

#include "base/json.hpp"

namespace tarveloquin::device {

base::Json ToJson(const Status& s) {
  base::Json j = base::Json::object();
  j["deviceId"] = s.deviceId;
  if (!s.name.empty()) j["name"] = s.name;
  j["state"] = s.state;
  if (!s.lastError.empty()) j["lastError"] = s.lastError;
  j["link"] = s.link;
  j["requests"] = s.requests;
  j["success"] = s.success;
  j["timeouts"] = s.timeouts;
  j["exceptions"] = s.exceptions;
  j["errors"] = s.errors;
  j["avgRttMs"] = s.avgRttMs;
  j["lastRttMs"] = s.lastRttMs;
  j["lastOkAt"] = base::FormatRfc3339Nano(s.lastOkAt);
  j["cycles"] = s.cycles;
  j["tags"] = s.tags;
  j["retryInMs"] = s.retryInMs;
  j["cycleMs"] = s.cycleMs;
  j["lateCycles"] = s.lateCycles;
  return j;
}

}  // namespace tarveloquin::device
