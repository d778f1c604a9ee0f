#include "protocols/mqtt/testbroker.hpp"

namespace tarveloquin::protocols::mqtt::testing {

adapter::Deps Recorder::Deps(std::string dataDir, std::map<std::string, std::string> secrets,
                             adapter::WriteFunc write) {
  adapter::Deps d;
  d.secret = [secrets = std::move(secrets)](std::string_view field) {
    auto it = secrets.find(std::string(field));
    return it == secrets.end() ? std::string() : it->second;
  };
  d.traffic = [this](const adapter::TrafficEvent& ev) {
    std::lock_guard lock(mu_);
    traffic_.push_back(ev);
  };
  d.logf = [this](std::string_view level, std::string_view message) {
    std::lock_guard lock(mu_);
    logs_.push_back(std::string(level) + " " + std::string(message));
  };
  d.name = "broker1";
  d.dataDir = std::move(dataDir);
  d.write = std::move(write);
  return d;
}

std::vector<std::string> Recorder::Logs() {
  std::lock_guard lock(mu_);
  return logs_;
}

std::vector<adapter::TrafficEvent> Recorder::Traffic() {
  std::lock_guard lock(mu_);
  return traffic_;
}

int Recorder::Count(std::string_view text) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : logs_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace tarveloquin::protocols::mqtt::testing
