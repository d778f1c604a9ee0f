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
#include "support/netns.hpp"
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

// A script of tests/profinet_scapy run by python3 with `args`, behind `prefix` (nsenter into a
// namespace, or nothing), once it printed "ready". `skip` says why it did not start:
// python3-scapy missing, or the script's own error.
struct ScapyPeer {
  std::unique_ptr<tarveloquin::testing::PeerProcess> peer;
  std::string skip;

  ScapyPeer(std::vector<std::string> prefix, const std::string& script,
            const std::vector<std::string>& args) {
    prefix.push_back("/usr/bin/python3");
    prefix.push_back(
        (tarveloquin::testing::SourceDir() / "tests/profinet_scapy" / script).string());
    prefix.insert(prefix.end(), args.begin(), args.end());
    peer = std::make_unique<tarveloquin::testing::PeerProcess>(prefix);
    auto line = peer->ReadLine(std::chrono::seconds(30));
    if (!line || *line != "ready") {
      const std::string err = peer->Stderr();
      skip = err.find("No module named") != std::string::npos
                 ? "python3-scapy is not installed (scripts/setup.sh installs it)"
                 : "the scapy peer " + script + " did not start: " + err;
    }
  }
};

// scapy's read implicit service (rpc_responder.py) on 127.0.0.1:`port`.
struct ScapyRpcDevice : ScapyPeer {
  explicit ScapyRpcDevice(int port, std::vector<std::string> prefix = {})
      : ScapyPeer(std::move(prefix), "rpc_responder.py", {std::to_string(port)}) {}
};

// DCP stations played by a scapy `script` on the far end of a veth rig, given `stations` as JSON;
// `skip` says why not (the rig's reason first).
struct ScapyStations {
  tarveloquin::testing::VethRig rig;
  std::unique_ptr<tarveloquin::testing::PeerProcess> peer;
  std::string skip;

  ScapyStations(const std::string& script, const std::string& stations) {
    if (!rig.Ready()) {
      skip = rig.Reason();
      return;
    }
    ScapyPeer started(rig.InB({}), script, {tarveloquin::testing::VethRig::kB, stations});
    peer = std::move(started.peer);
    skip = std::move(started.skip);
  }
};

// A read implicit response datagram (packet type `ptype`, data representation `drep`, the low
// byte of sequence number `seq`): the 80-byte header, then status, args and the read response
// header, then the record.
inline Bytes ReadImplicitReply(std::uint8_t ptype, std::uint8_t drep, std::uint32_t seq,
                               const Bytes& status, std::uint32_t recordLength,
                               const Bytes& record) {
  Bytes d(80, 0);
  d[0] = 4;
  d[1] = ptype;
  d[4] = drep;
  d[64] = static_cast<std::uint8_t>(seq);
  d.insert(d.end(), status.begin(), status.end());
  const std::uint32_t args = 64 + static_cast<std::uint32_t>(record.size());
  const bool little = (drep & 0x10) != 0;
  for (int i = 0; i < 4; ++i) {
    d.push_back(static_cast<std::uint8_t>(little ? args >> (8 * i) : args >> (8 * (3 - i))));
  }
  d.resize(100, 0);
  Bytes header(64, 0);
  header[0] = 0x80;
  header[1] = 0x09;
  header[36] = static_cast<std::uint8_t>(recordLength >> 24);
  header[37] = static_cast<std::uint8_t>(recordLength >> 16);
  header[38] = static_cast<std::uint8_t>(recordLength >> 8);
  header[39] = static_cast<std::uint8_t>(recordLength);
  d.insert(d.end(), header.begin(), header.end());
  d.insert(d.end(), record.begin(), record.end());
  return d;
}

}  // namespace tarveloquin::protocols::profinet
