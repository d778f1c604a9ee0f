#include "protocols/profinet/client.hpp"

#include <chrono>
#include <cstring>
#include <set>

#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "platform/host.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::protocols::profinet {

using namespace std::chrono_literals;

Config WithDefaults(Config c) {
  if (c.rpcPort == 0) c.rpcPort = kDefaultRpcPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = 3s;
  if (c.discoverWait <= base::Duration::zero()) c.discoverWait = 1200ms;
  return c;
}

namespace {

// A random start, so the Xids of two clients on one interface do not run in step.
std::uint32_t RandomXid() {
  const std::string r = crypto::RandomBytes(4);
  std::uint32_t v = 0;
  std::memcpy(&v, r.data(), sizeof v);
  return v;
}

}  // namespace

Client::Client(Config config)
    : cfg_(WithDefaults(std::move(config))),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : base::SystemClock()),
      xid_(RandomXid()) {}

base::Status Client::OpenLink() {
  std::lock_guard lock(mu_);
  if (link_) return {};
  auto link = rawlink::Open(cfg_.interface);
  if (!link) return base::Fail(base::Wrapf(link.error(), "profinet"));
  link_ = std::move(*link);
  return {};
}

void Client::DropLinkLocked() {
  if (link_) (void)link_->Close();
  link_.reset();
  dev_.reset();
}

base::Result<std::vector<Device>> Client::IdentifyBy(const base::Context& ctx, std::uint8_t option,
                                                     std::uint8_t sub, const Bytes& data,
                                                     const std::string* name) {
  if (auto opened = OpenLink(); !opened) return base::Fail(opened.error());
  std::lock_guard lock(mu_);
  if (!link_) return base::Fail("profinet: the link was closed");
  const std::uint32_t xid = ++xid_;
  // The wait in 10 ms units, kept to 16 bits, at least 1.
  DcpHeader h{kIdentifyRequestId, kServiceIdentify, kRequest, xid,
              static_cast<std::uint16_t>((cfg_.discoverWait / 10ms) & 0xFFFF)};
  if (h.responseDelay == 0) h.responseDelay = 1;
  const Bytes req = EncodeDCP(h, {Block{option, sub, 0, data}}, false);
  if (auto sent = link_->Send(kDcpMulticast, {}, kDcpType, req); !sent) {
    DropLinkLocked();
    return base::Fail(base::Wrapf(sent.error(), "profinet: sending identify"));
  }
  const base::Instant deadline = clock_.Steady() + cfg_.discoverWait;
  std::vector<Device> found;
  std::set<std::string> seen;
  for (;;) {
    const base::Duration left = deadline - clock_.Steady();
    if (left <= base::Duration::zero()) break;
    auto frame = link_->Receive(ctx, left);
    if (!frame) {
      if (base::Is(frame.error(), rawlink::kNoFrame)) break;
      DropLinkLocked();
      return base::Fail(base::Wrapf(frame.error(), "profinet"));
    }
    auto payload = DcpPayloadOf(*frame);
    if (!payload) continue;
    auto answer = DecodeDCP(*payload);
    if (!answer || answer->header.frameId != kIdentifyResponseId || answer->header.xid != xid) {
      continue;
    }
    Device d = DeviceFromBlocks(frame->src, answer->blocks);
    // Another station that answers a name it does not carry is not the one asked for.
    if (name != nullptr && d.station != *name) continue;
    if (!seen.insert(d.mac).second) continue;
    found.push_back(std::move(d));
  }
  return found;
}

base::Result<std::vector<Device>> Client::Discover(const base::Context& ctx) {
  return IdentifyBy(ctx, 255, 255, {}, nullptr);
}

base::Result<Device> Client::Identify(const base::Context& ctx, const std::string& name) {
  auto found = IdentifyBy(ctx, 2, 2, Bytes(name.begin(), name.end()), &name);
  if (!found) return base::Fail(found.error());
  if (found->empty()) {
    return base::Failf("profinet: no device named {} answered on {}", base::Quote(name),
                       cfg_.interface);
  }
  return found->front();
}

base::Result<DcpFrame> Client::GetSet(const base::Context& ctx, const Mac& mac,
                                      std::uint8_t service, const std::vector<Block>& blocks,
                                      bool withQualifier) {
  if (auto opened = OpenLink(); !opened) return base::Fail(opened.error());
  std::lock_guard lock(mu_);
  if (!link_) return base::Fail("profinet: the link was closed");
  const std::uint32_t xid = ++xid_;
  const Bytes req =
      EncodeDCP(DcpHeader{kGetSetId, service, kRequest, xid, 0}, blocks, withQualifier);
  if (auto sent = link_->Send(mac, {}, kDcpType, req); !sent) {
    DropLinkLocked();
    return base::Fail(base::Wrapf(sent.error(), "profinet: sending DCP"));
  }
  const base::Instant deadline = clock_.Steady() + cfg_.timeout;
  for (;;) {
    const base::Duration left = deadline - clock_.Steady();
    if (left <= base::Duration::zero()) {
      return base::Fail(
          base::Error(fmt::format("profinet: the device at {} did not answer the DCP request",
                                  rawlink::MacString(mac)),
                      &base::kTimeout));
    }
    auto frame = link_->Receive(ctx, left);
    if (!frame) {
      if (base::Is(frame.error(), rawlink::kNoFrame)) continue;
      DropLinkLocked();
      return base::Fail(base::Wrapf(frame.error(), "profinet"));
    }
    // Only the asked station answers: an answer from elsewhere is somebody else's.
    if (frame->src != mac) continue;
    auto payload = DcpPayloadOf(*frame);
    if (!payload) continue;
    auto answer = DecodeDCP(*payload);
    if (!answer || answer->header.frameId != kGetSetId || answer->header.xid != xid) continue;
    if (answer->header.serviceType == kResponseUnsupported) {
      return base::Fail("profinet: the device does not support the DCP service");
    }
    return std::move(*answer);
  }
}

base::Result<Device> Client::Get(const base::Context& ctx, const Mac& mac) {
  static const std::vector<Block> kSelectors = {{1, 2, 0, {}}, {2, 1, 0, {}}, {2, 2, 0, {}},
                                                {2, 3, 0, {}}, {2, 4, 0, {}}, {2, 7, 0, {}}};
  auto answer = GetSet(ctx, mac, kServiceGet, kSelectors, false);
  if (!answer) return base::Fail(answer.error());
  return DeviceFromBlocks(mac, answer->blocks);
}

base::Result<Device> Client::LookUp(const base::Context& ctx) {
  if (!cfg_.mac.empty()) {
    auto mac = ParseMAC(cfg_.mac);
    if (!mac) {
      return base::Fail(base::Wrapf(mac.error(), "profinet: MAC {}", base::Quote(cfg_.mac)));
    }
    return Get(ctx, *mac);
  }
  if (!cfg_.station.empty()) return Identify(ctx, cfg_.station);
  if (!cfg_.ip.empty()) {
    auto all = Discover(ctx);
    if (!all) return base::Fail(all.error());
    std::optional<Device> match;
    for (Device& d : *all) {
      if (d.ip == cfg_.ip) match = std::move(d);
    }
    if (!match) {
      return base::Failf("profinet: no device with IP {} answered on {}", cfg_.ip, cfg_.interface);
    }
    return std::move(*match);
  }
  return base::Fail("profinet: the device needs a station name, a MAC or an IP");
}

base::Result<Device> Client::Found(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (dev_) return *dev_;
  }
  auto d = LookUp(ctx);
  if (!d) return base::Fail(d.error());
  std::lock_guard lock(mu_);
  dev_ = *d;
  return d;
}

base::Status Client::Connect(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    dev_.reset();
    held_ = false;
  }
  auto d = Found(ctx);
  if (!d) {
    bool linkless = false;
    {
      std::lock_guard lock(mu_);
      linkless = !link_;
    }
    if (linkless) d = Found(ctx);
  }
  std::lock_guard lock(mu_);
  held_ = d.has_value();
  if (!d) return base::Fail(d.error());
  return {};
}

bool Client::Holding(const base::Context& ctx) {
  std::optional<Device> d;
  {
    std::lock_guard lock(mu_);
    if (!dev_ || !held_) return false;
    d = dev_;
  }
  auto mac = ParseMAC(d->mac);
  if (mac && Get(ctx, *mac)) return true;
  std::lock_guard lock(mu_);
  held_ = false;
  return false;
}

base::Result<Bytes> Client::ReadRecord(const base::Context& ctx, std::uint32_t api,
                                       std::uint16_t slot, std::uint16_t subslot,
                                       std::uint16_t index) {
  auto dev = Found(ctx);
  if (!dev) return base::Fail(dev.error());
  if (dev->ip.empty() || dev->ip == "0.0.0.0") {
    return base::Failf("profinet: device {} has no IP address yet; set one first", dev->station);
  }
  const std::string address = platform::JoinHostPort(dev->ip, cfg_.rpcPort);
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + cfg_.timeout;
  auto sock = platform::UdpSocket::Dial(ctx.WithDeadline(deadline), address);
  if (!sock) return base::Fail(base::Wrapf(sock.error(), "profinet"));
  const std::uint32_t seq = ++seq_;
  Uuid activity{};
  const std::string random = crypto::RandomBytes(activity.size());
  std::memcpy(activity.data(), random.data(), activity.size());
  Bytes datagram = RpcHeader(0, ObjectUuid(dev->vendorId, dev->deviceId, dev->instance), activity,
                             seq, kOpReadImplicit, kReadRequestSize);
  const Bytes body = ReadImplicitRequest(seq, api, slot, subslot, index, kRecordLength);
  datagram.insert(datagram.end(), body.begin(), body.end());
  if (auto sent = sock->Send(datagram); !sent) {
    return base::Fail(base::Wrapf(sent.error(), "profinet: sending the read"));
  }
  Bytes buf(65535);
  for (;;) {
    auto n = sock->Receive(ctx, buf, deadline);
    if (!n) {
      return base::Fail(base::Wrapf(
          n.error(), "profinet: the device did not answer the record read (is UDP {} reachable?)",
          cfg_.rpcPort));
    }
    auto record = ParseReadImplicitResponse(ByteView(buf).first(*n), seq);
    if (!record && base::Is(record.error(), kOtherRequest)) continue;
    return record;
  }
}

base::Result<IM0> Client::ReadIM0(const base::Context& ctx) {
  auto r = ReadRecord(ctx, 0, 0, 1, kIndexIM0);
  if (!r) return base::Fail(r.error());
  return DecodeIM0(*r);
}

base::Result<IM1> Client::ReadIM1(const base::Context& ctx) {
  auto r = ReadRecord(ctx, 0, 0, 1, kIndexIM1);
  if (!r) return base::Fail(r.error());
  return DecodeIM1(*r);
}

base::Result<std::vector<Submodule>> Client::Modules(const base::Context& ctx) {
  auto r = ReadRecord(ctx, 0, 0, 1, kIndexRealIdentification);
  if (!r) return base::Fail(r.error());
  return DecodeRealIdentification(*r);
}

base::Result<IOData> Client::Inputs(const base::Context& ctx, std::uint16_t slot,
                                    std::uint16_t subslot) {
  auto r = ReadRecord(ctx, 0, slot, subslot, kIndexInputs);
  if (!r) return base::Fail(r.error());
  return DecodeIOData(*r, false);
}

base::Result<IOData> Client::Outputs(const base::Context& ctx, std::uint16_t slot,
                                     std::uint16_t subslot) {
  auto r = ReadRecord(ctx, 0, slot, subslot, kIndexOutputs);
  if (!r) return base::Fail(r.error());
  return DecodeIOData(*r, true);
}

void Client::Close() {
  std::lock_guard lock(mu_);
  held_ = false;
  DropLinkLocked();
}

}  // namespace tarveloquin::protocols::profinet
