// A scripted AMS router with one TwinCAT runtime behind it, for the tests: it answers
// ReadDeviceInfo, hands out symbol handles by name, reads and writes variables by handle (sum
// reads of them included) and counts released handles; a test may replace the answer to any
// request to play a misbehaving router.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocols/twincat/frames.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::twincat {

// One request as the router saw it.
struct SeenAds {
  AmsHeader header;
  Bytes data;
};

inline void PutTestU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t TestU32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The reply frame to `request`: Net Ids and ports swapped, the response flag set.
inline Bytes ReplyTo(const AmsHeader& request, const Bytes& data, std::uint32_t errorCode = 0,
                     std::uint16_t state = 0x0005) {
  return BuildFrame({.target = request.source,
                     .targetPort = request.sourcePort,
                     .source = request.target,
                     .sourcePort = request.targetPort,
                     .command = request.command,
                     .state = state,
                     .errorCode = errorCode,
                     .invokeId = request.invokeId},
                    data);
}

// Result, length and the bytes.
inline Bytes ReadReplyData(const Bytes& value, std::uint32_t result = 0) {
  Bytes out;
  PutTestU32(out, result);
  if (result != 0) return out;
  PutTestU32(out, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes ResultOnly(std::uint32_t result) {
  Bytes out;
  PutTestU32(out, result);
  return out;
}

class FakeRouter {
 public:
  // Answers one request in its place: true when it did (or chose silence or a cut). `index`
  // counts the requests seen, from 0.
  using Override =
      std::function<bool(tarveloquin::testing::PeerSession&, int index, const SeenAds& request)>;

  // `type` is the PLC type name handed out with an extended handle reply.
  void Set(const std::string& name, Bytes value, std::string type = "") {
    std::lock_guard lock(mu_);
    vars_[name] = std::move(value);
    types_[name] = std::move(type);
  }
  std::optional<Bytes> Get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void SetOverride(Override o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  // A runtime that answers a sum read with "service not supported".
  void RefuseSumRead() {
    std::lock_guard lock(mu_);
    sumRead_ = false;
  }
  // The next sum read is answered with the ADS error `code` (a passing one, out of memory say).
  void FailNextSumRead(std::uint32_t code) {
    std::lock_guard lock(mu_);
    failNext_ = code;
  }
  // The PLC program rebuilt: every handle handed out so far is stale (0x711).
  void Rebuild() {
    std::lock_guard lock(mu_);
    handles_.clear();
  }
  std::vector<SeenAds> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::uint32_t> Released() {
    std::lock_guard lock(mu_);
    return released_;
  }

  // The script of a tarveloquin::testing::ScriptedPeer.
  void Serve(tarveloquin::testing::PeerSession& s) {
    for (;;) {
      auto head = s.Read(kTcpHeaderSize);
      if (!head) return;
      const std::uint32_t length = TestU32(*head, 2);
      if (length < kAmsHeaderSize || length > 1 << 20) return;
      auto body = s.Read(length);
      if (!body) return;
      SeenAds request{.header = DecodeAmsHeader(*body),
                      .data = Bytes(body->begin() + kAmsHeaderSize, body->end())};
      Override o;
      int index = 0;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(seen_.size());
        seen_.push_back(request);
        o = override_;
      }
      if (o && o(s, index, request)) continue;
      s.Send(ReplyTo(request.header, Answer(request)));
    }
  }

  // The runtime's own answer's data.
  Bytes Answer(const SeenAds& r) {
    const Bytes& d = r.data;
    std::lock_guard lock(mu_);
    switch (r.header.command) {
      case kReadDeviceInfo: {
        Bytes out = {0, 0, 0, 0, 3, 1, 0xB8, 0x0F};  // 3.1 build 4024
        const std::string name = "Plc30 App";
        out.insert(out.end(), name.begin(), name.end());
        out.resize(24, 0);
        return out;
      }
      case kReadWrite: {
        if (d.size() >= 16 && TestU32(d, 0) == kSumRead) return SumReadLocked(d);
        if (d.size() < 16 || TestU32(d, 0) != kSymbolHandleByName) return ResultOnly(0x702);
        std::string name(d.begin() + 16, d.end());
        if (!name.empty() && name.back() == '\0') name.pop_back();
        if (!vars_.contains(name)) return ResultOnly(kSymbolNotFound);
        const std::uint32_t handle = nextHandle_++;
        handles_[handle] = name;
        Bytes value;
        PutTestU32(value, handle);
        if (TestU32(d, 8) > 4) {
          // A reader that asks for more gets what a TwinCAT 3 runtime adds: the size, a type
          // decoration and the type's name.
          PutTestU32(value, static_cast<std::uint32_t>(vars_[name].size()));
          PutTestU32(value, 0);
          const std::string& type = types_[name];
          value.push_back(static_cast<std::uint8_t>(type.size()));
          value.push_back(0);
          value.insert(value.end(), type.begin(), type.end());
          value.push_back(0);
        }
        return ReadReplyData(value);
      }
      case kRead: {
        if (d.size() < 12 || TestU32(d, 0) != kSymbolValueByHandle) return ResultOnly(0x702);
        auto h = handles_.find(TestU32(d, 4));
        if (h == handles_.end()) return ResultOnly(kSymbolVersionInvalid);
        return ReadReplyData(vars_[h->second]);
      }
      case kWrite: {
        if (d.size() < 12) return ResultOnly(0x705);
        const std::uint32_t group = TestU32(d, 0);
        if (group == kReleaseSymbolHandle && d.size() >= 16) {
          released_.push_back(TestU32(d, 12));
          handles_.erase(TestU32(d, 12));
          return ResultOnly(0);
        }
        if (group != kSymbolValueByHandle) return ResultOnly(0x702);
        auto h = handles_.find(TestU32(d, 4));
        if (h == handles_.end()) return ResultOnly(kSymbolVersionInvalid);
        vars_[h->second].assign(d.begin() + 12, d.end());
        return ResultOnly(0);
      }
      default:
        return ResultOnly(0x701);
    }
  }

 private:
  // The error code of each sub-request, then each one's slot of the length it asked for.
  Bytes SumReadLocked(const Bytes& d) {
    if (!sumRead_) return ResultOnly(0x701);
    if (failNext_ != 0) return ResultOnly(std::exchange(failNext_, 0));
    const std::uint32_t count = TestU32(d, 4);
    if (count == 0 || count > kMaxSumItems || d.size() < 16 + 12 * std::size_t{count}) {
      return ResultOnly(0x705);
    }
    Bytes codes;
    Bytes slots;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = 16 + 12 * std::size_t{i};
      const std::uint32_t length = TestU32(d, at + 8);
      Bytes slot(length, 0);
      std::uint32_t code = 0;
      auto h = handles_.find(TestU32(d, at + 4));
      if (TestU32(d, at) != kSymbolValueByHandle) {
        code = 0x702;
      } else if (h == handles_.end()) {
        code = kSymbolVersionInvalid;
      } else {
        const Bytes& value = vars_[h->second];
        std::copy_n(value.begin(), std::min<std::size_t>(length, value.size()), slot.begin());
      }
      PutTestU32(codes, code);
      slots.insert(slots.end(), slot.begin(), slot.end());
    }
    codes.insert(codes.end(), slots.begin(), slots.end());
    return ReadReplyData(codes);
  }

  std::mutex mu_;
  std::map<std::string, Bytes> vars_;
  std::map<std::string, std::string> types_;
  std::map<std::uint32_t, std::string> handles_;
  std::uint32_t nextHandle_ = 0x1A;
  Override override_;
  bool sumRead_ = true;
  std::uint32_t failNext_ = 0;
  std::vector<SeenAds> seen_;
  std::vector<std::uint32_t> released_;
};

}  // namespace tarveloquin::protocols::twincat
