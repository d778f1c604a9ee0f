// A BACnet/IP device of node-bacnet (tests/bacnetclient_peer/device.js) on 127.0.0.1 and a free
// port, for the client's and the driver's tests; they skip when the peer is not installed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "project/device.hpp"
#include "protocols/bacnetclient/driver.hpp"
#include "support/emitted.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::bacnetclient {

// node-bacnet as a device: see tests/bacnetclient_peer/device.js for its objects.
class BacnetClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = tarveloquin::testing::SourceDir() / "tests" / "bacnetclient_peer";
    if (!std::filesystem::exists(dir / "node_modules" / "node-bacnet"))
      GTEST_SKIP() << "node-bacnet is not installed (scripts/setup.sh installs it)";
    if (tarveloquin::testing::FindOnPath("node").empty()) GTEST_SKIP() << "node is not installed";
    StartDevice({});
  }

  // (Re)starts the device with the further arguments of device.js.
  void StartDevice(const std::vector<std::string>& options) {
    device_.reset();
    const auto dir = tarveloquin::testing::SourceDir() / "tests" / "bacnetclient_peer";
    port_ = tarveloquin::testing::FreePort();
    std::vector<std::string> argv = {"node", (dir / "device.js").string(), std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    device_ = std::make_unique<tarveloquin::testing::PeerProcess>(argv);
    ASSERT_EQ(device_->ReadLine(), "ready") << device_->Stderr();
  }
  // The lines the device printed so far (it prints each request before it answers): until it
  // is quiet for 300 ms, and for at most a second of a device that keeps printing.
  std::vector<std::string> Printed() {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
      auto line = device_->ReadLine(std::chrono::milliseconds(300));
      if (!line) break;
      out.push_back(std::move(*line));
    }
    return out;
  }
  // The property counts of the ReadPropertyMultiple requests the device ("log-rpm") printed so
  // far.
  std::vector<int> Rpms() {
    std::vector<int> out;
    for (const std::string& line : Printed()) {
      if (line.starts_with("rpm ")) out.push_back(std::stoi(line.substr(4)));
    }
    return out;
  }

  // The device as a project names it, for the drivers.
  project::Device PlcDevice() const {
    return tarveloquin::testing::LocalDevice(kProtocol, port_, 0);
  }
  Config DeviceConfig() const {
    return {.host = "127.0.0.1", .port = port_, .timeoutSec = 2, .retries = 1};
  }
  // The next write the device took, or "(none)" when none comes within `wait`.
  std::string NextWrite(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return device_->ReadLine(wait).value_or("(none)");
  }

  int port_ = 0;
  std::unique_ptr<tarveloquin::testing::PeerProcess> device_;
};

inline PropertyRef Ref(std::string_view text) { return *ParseRef(text); }

}  // namespace tarveloquin::protocols::bacnetclient
