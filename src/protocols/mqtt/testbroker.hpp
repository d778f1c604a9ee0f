// The MQTT destination's test helpers: the shared test broker and its clients
// (support/mqtt_broker.hpp) under this folder's names, and a recorder of what a destination logs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/destination.hpp"
#include "support/mqtt_broker.hpp"

namespace tarveloquin::protocols::mqtt::testing {

using tarveloquin::testing::mqttbroker::Broker;
using tarveloquin::testing::mqttbroker::BrokerAvailable;
using tarveloquin::testing::mqttbroker::Pki;
using tarveloquin::testing::mqttbroker::Publish;
using tarveloquin::testing::mqttbroker::PublishLines;
using tarveloquin::testing::mqttbroker::Subscriber;

// What a destination logs and records, kept for the test to look at.
class Recorder {
 public:
  // Deps logging and recording here; `secrets` answer the credential look-ups.
  adapter::Deps Deps(std::string dataDir, std::map<std::string, std::string> secrets = {},
                     adapter::WriteFunc write = {});
  std::vector<std::string> Logs();
  std::vector<adapter::TrafficEvent> Traffic();
  // Number of log lines containing `text`.
  int Count(std::string_view text);

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<adapter::TrafficEvent> traffic_;
};

}  // namespace tarveloquin::protocols::mqtt::testing
