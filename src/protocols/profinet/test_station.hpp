// A simulated PROFINET station on an in-memory segment, for the client's and the driver's tests:
// it answers DCP Identify and Get requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "protocols/profinet/dcp.hpp"
#include "protocols/rawlink/mem.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::profinet {

struct StationSetup {
  Mac mac{};
  std::string name;
  std::string ip;
  std::string answerName;      // the name put in answers when not empty
  std::optional<Mac> getFrom;  // the source of Get answers when set
  bool unsupported = false;    // Get answered with ServiceType 5
  base::Duration delay{};      // before each answer
};

// Answer blocks of a station: IP, name, device id.
inline std::vector<Block> StationBlocks(const StationSetup& s) {
  Bytes ip(12, 0);
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(s.ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  ip[0] = static_cast<std::uint8_t>(a);
  ip[1] = static_cast<std::uint8_t>(b);
  ip[2] = static_cast<std::uint8_t>(c);
  ip[3] = static_cast<std::uint8_t>(d);
  const std::string& name = s.answerName.empty() ? s.name : s.answerName;
  return {Block{1, 2, 1, ip}, Block{2, 2, 0, Bytes(name.begin(), name.end())},
          Block{2, 3, 0, {0x00, 0x2A, 0x01, 0x01}}, Block{2, 7, 0, {0x00, 0x01}}};
}

// A station on the segment that answers Identify and Get requests until it is destroyed.
class SimStation {
 public:
  SimStation(rawlink::MemSwitch& sw, StationSetup setup)
      : setup_(std::move(setup)), link_(sw.Attach(setup_.mac)), stop_(base::Context()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SimStation() {
    stop_.Cancel();
    thread_.join();
  }
  int Identifies() const { return identifies_; }
  int Gets() const { return gets_; }

 private:
  void Run() {
    for (;;) {
      auto frame = link_->Receive(stop_.Get(), std::chrono::hours(1));
      if (!frame) return;
      auto payload = DcpPayloadOf(*frame);
      if (!payload) continue;
      auto req = DecodeDCP(*payload);
      if (!req || req->header.serviceType != kRequest) continue;
      DcpHeader h = req->header;
      h.serviceType = kResponseOk;
      h.responseDelay = 0;
      Mac from = setup_.mac;
      if (h.frameId == kIdentifyRequestId && h.serviceId == kServiceIdentify) {
        ++identifies_;
        const Block& filter = req->blocks.at(0);
        if (filter.option == 2 && filter.sub == 2 &&
            filter.data != Bytes(setup_.name.begin(), setup_.name.end())) {
          continue;
        }
        h.frameId = kIdentifyResponseId;
      } else if (h.frameId == kGetSetId && frame->dst == setup_.mac) {
        ++gets_;
        if (setup_.getFrom) from = *setup_.getFrom;
        if (setup_.unsupported) h.serviceType = kResponseUnsupported;
      } else {
        continue;
      }
      if (setup_.delay > base::Duration::zero()) std::this_thread::sleep_for(setup_.delay);
      (void)link_->Send(frame->src, from, kDcpType, EncodeDCP(h, StationBlocks(setup_), true));
    }
  }

  StationSetup setup_;
  std::shared_ptr<rawlink::MemLink> link_;
  base::CancelSource stop_;
  std::atomic<int> identifies_{0};
  std::atomic<int> gets_{0};
  std::thread thread_;
};

// scapy's read implicit service (tests/profinet_scapy/rpc_responder.py) on 127.0.0.1:`port`, run
// through `prefix` (nsenter into a namespace) when one is given. `skip` says why it did not
// start: python3-scapy missing, or the peer's own error.
struct ScapyRpcDevice {
  std::unique_ptr<tarveloquin::testing::PeerProcess> peer;
  std::string skip;

  explicit ScapyRpcDevice(int port, std::vector<std::string> prefix = {}) {
    const std::string script =
        (tarveloquin::testing::SourceDir() / "tests/profinet_scapy/rpc_responder.py").string();
    prefix.insert(prefix.end(), {"/usr/bin/python3", script, std::to_string(port)});
    peer = std::make_unique<tarveloquin::testing::PeerProcess>(prefix);
    auto line = peer->ReadLine(std::chrono::seconds(30));
    if (!line || *line != "ready") {
      const std::string err = peer->Stderr();
      skip = err.find("No module named") != std::string::npos
                 ? "python3-scapy is not installed (scripts/setup.sh installs it)"
                 : "the scapy device did not start: " + err;
    }
  }
};

}  // namespace tarveloquin::protocols::profinet
