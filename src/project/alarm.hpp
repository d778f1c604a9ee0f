// Alarm rules of a project.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "project/list.hpp"

namespace tarveloquin::project {

struct Alarm {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string type;   // "high", "low", "equals", "not-equals", "quality", "expression"
  std::string tagId;  // written if set
  double limit = 0;
  std::string text;  // written if set
  double deadband = 0;
  std::string expression;  // written if set
  std::int64_t onDelayMs = 0;
  std::int64_t offDelayMs = 0;
  std::string severity;  // "info", "warning", "critical"
  std::string message;
  bool requireAck = false;
  List<std::string> destinationIds;
  std::string topic;

  bool operator==(const Alarm&) const = default;
};

base::Json ToJson(const Alarm& v);
base::Status FromJson(const base::Json& j, std::string path, Alarm& out);

}  // namespace tarveloquin::project
