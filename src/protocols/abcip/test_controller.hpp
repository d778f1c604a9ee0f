// A scripted Logix controller for the tests: it registers sessions, answers Read Tag and Write
// Tag from a small tag table (a Write Tag of the wrong type is refused as a controller does) and
// Multiple Service Packets of them to the Message Router, and lets a test replace the answer to
// any one request to play a misbehaving device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocols/abcip/test_replies.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::abcip {

// One SendRRData request as the controller saw it.
struct SeenRequest {
  std::uint32_t session = 0;
  std::uint64_t context = 0;
  Bytes cip;       // the Unconnected Send
  Bytes embedded;  // the Read Tag or Write Tag inside it
};

using enip::ReadEncapMessage;

inline SeenRequest SeenOf(const Bytes& frame) {
  const enip::Header h = enip::DecodeHeader(frame);
  SeenRequest r{.session = h.session, .context = h.context};
  const std::size_t at = enip::kHeaderSize + enip::kRRDataSize;
  if (frame.size() > at) r.cip.assign(frame.begin() + at, frame.end());
  if (r.cip.size() >= 10 && r.cip[0] == kUnconnectedSendService) {
    const std::size_t n = r.cip[8] | (r.cip[9] << 8);
    if (r.cip.size() >= 10 + n) r.embedded.assign(r.cip.begin() + 10, r.cip.begin() + 10 + n);
  }
  return r;
}

// The first symbolic segment's name of a request path.
inline std::string TagOf(const Bytes& embedded) {
  if (embedded.size() < 4 || embedded[2] != 0x91) return {};
  const std::size_t n = embedded[3];
  if (embedded.size() < 4 + n) return {};
  return std::string(embedded.begin() + 4, embedded.begin() + 4 + n);
}

inline constexpr std::uint8_t kGetAttributeAll = 0x01;

class FakeController {
 public:
  struct Tag {
    std::uint16_t type;
    Bytes value;
  };
  // Replaces the answer to one request: the whole reply frame to send, or none to answer as the
  // controller does. `index` counts the SendRRData requests the controller has seen, from 0.
  using Override = std::function<std::optional<Bytes>(int index, const SeenRequest& request)>;
  // Whether a request ends the connection unanswered, as a controller that resets it does.
  using Drops = std::function<bool(const SeenRequest& request)>;

  explicit FakeController(std::uint32_t session = 0x00C0FFEE) : session_(session) {}

  void Set(const std::string& name, std::uint16_t type, Bytes value) {
    std::lock_guard lock(mu_);
    tags_[name] = {type, std::move(value)};
  }
  std::optional<Tag> Get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = tags_.find(name);
    if (it == tags_.end()) return std::nullopt;
    return it->second;
  }
  // A controller that answers a Multiple Service Packet with "service not supported".
  void RefuseMultipleService() {
    std::lock_guard lock(mu_);
    multipleService_ = false;
  }
  // The most a reply to a Multiple Service Packet may hold; a longer one is answered with
  // general status 0x11 (reply data too large).
  void SetReplyLimit(std::size_t bytes) {
    std::lock_guard lock(mu_);
    replyLimit_ = bytes;
  }
  void SetOverride(Override o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  void SetDrops(Drops d) {
    std::lock_guard lock(mu_);
    drops_ = std::move(d);
  }
  // From now on every answer to a request ends its connection.
  void EndAfterEveryAnswer(bool on) {
    std::lock_guard lock(mu_);
    endAfterAnswer_ = on;
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Unregistered() {
    std::lock_guard lock(mu_);
    return unregistered_;
  }

  // The script of a tarveloquin::testing::ScriptedPeer.
  void Serve(tarveloquin::testing::PeerSession& s) {
    while (auto frame = ReadEncapMessage(s)) {
      const enip::Header h = enip::DecodeHeader(*frame);
      if (h.command == enip::kRegisterSession) {
        s.Send(RegisterReply(session_));
        continue;
      }
      if (h.command == enip::kUnRegisterSession) {
        std::lock_guard lock(mu_);
        ++unregistered_;
        return;
      }
      if (h.command != enip::kSendRRData) {
        // Anything else (ListIdentity, ListServices) is answered by its header alone.
        Bytes reply = enip::EncodeHeader({.command = h.command, .context = h.context});
        s.Send(reply);
        continue;
      }
      const SeenRequest request = SeenOf(*frame);
      Override o;
      int index = 0;
      bool drop = false;
      bool end = false;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(seen_.size());
        seen_.push_back(request);
        o = override_;
        drop = drops_ && drops_(request);
        end = endAfterAnswer_;
      }
      if (drop) {
        s.Close();
        return;
      }
      if (o) {
        if (auto reply = o(index, request)) {
          if (!reply->empty()) s.Send(*reply);
          continue;
        }
      }
      // A controller reached through its module answers with the embedded service's reply; the
      // Unconnected Send's own reply comes only when the routing fails.
      s.Send(RRDataReply(h.session, h.context, Answer(request.embedded)));
      if (end) {
        s.Close();
        return;
      }
    }
  }

  // The controller's own answer to an embedded request.
  Bytes Answer(const Bytes& embedded) {
    if (embedded.empty()) return CipReplyOf(0, 0x08, {});
    const std::uint8_t service = embedded[0];
    const std::string name = TagOf(embedded);
    if (service == kGetAttributeAll && embedded.size() >= 6 && embedded[2] == 0x20 &&
        embedded[3] == 0x01) {
      // The identity object: vendor, device type, product code, revision 20.11, status, serial
      // number and the product name.
      Bytes identity = {0x01, 0x00, 0x0E, 0x00, 0x5D, 0x00, 20,
                        11,   0x60, 0x30, 0x78, 0x56, 0x34, 0x12};
      const std::string product = "1756-L83E/B";
      identity.push_back(static_cast<std::uint8_t>(product.size()));
      identity.insert(identity.end(), product.begin(), product.end());
      return CipReplyOf(service, 0, identity);
    }
    if (service == kMultipleServiceService) return AnswerMultiple(embedded);
    std::lock_guard lock(mu_);
    auto it = tags_.find(name);
    if (service != kReadTagService && service != kWriteTagService)
      return CipReplyOf(service, 0x08, {});
    if (it == tags_.end()) return CipReplyOf(service, 0x04, {}, {0x0000});
    if (service == kReadTagService) return ReadTagReply(it->second.type, it->second.value);
    const std::size_t at = 2 + 2 * std::size_t{embedded[1]};
    if (embedded.size() < at + 4) return CipReplyOf(service, 0x13, {});
    const std::uint16_t type = embedded[at] | (embedded[at + 1] << 8);
    if (type != it->second.type) return CipReplyOf(service, 0xFF, {}, {0x2107});
    it->second.value.assign(embedded.begin() + at + 4, embedded.end());
    return CipReplyOf(service, 0, {});
  }

 private:
  // Each embedded request answered in turn; general status 0x1E when any of them failed.
  Bytes AnswerMultiple(const Bytes& embedded) {
    const std::uint8_t service = kMultipleServiceService;
    std::size_t limit = 0;
    {
      std::lock_guard lock(mu_);
      if (!multipleService_) return CipReplyOf(service, 0x08, {});
      limit = replyLimit_;
    }
    if (embedded.size() < 8 || embedded[1] != 2 || embedded[2] != 0x20 || embedded[3] != 0x02 ||
        embedded[4] != 0x24 || embedded[5] != 0x01) {
      return CipReplyOf(service, 0x05, {});
    }
    const Bytes data(embedded.begin() + 6, embedded.end());
    auto at16 = [&](std::size_t i) {
      return std::size_t{data[i]} | (std::size_t{data[i + 1]} << 8);
    };
    const std::size_t count = at16(0);
    if (count == 0 || data.size() < 2 + 2 * count) return CipReplyOf(service, 0x13, {});
    std::vector<Bytes> replies;
    bool failed = false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = at16(2 + 2 * i);
      const std::size_t to = i + 1 < count ? at16(4 + 2 * i) : data.size();
      if (from < 2 + 2 * count || to < from || to > data.size()) {
        return CipReplyOf(service, 0x13, {});
      }
      replies.push_back(Answer(Bytes(data.begin() + from, data.begin() + to)));
      failed = failed || replies.back()[2] != 0;
    }
    Bytes out;
    auto put16 = [&](std::size_t v) {
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    put16(count);
    std::size_t offset = 2 + 2 * count;
    for (const Bytes& r : replies) {
      put16(offset);
      offset += r.size();
    }
    for (const Bytes& r : replies) out.insert(out.end(), r.begin(), r.end());
    if (4 + out.size() > limit) return CipReplyOf(service, kReplyTooLargeStatus, {});
    return CipReplyOf(service, failed ? kEmbeddedServiceErrorStatus : 0, std::move(out));
  }

  const std::uint32_t session_;
  std::mutex mu_;
  std::map<std::string, Tag> tags_;
  Override override_;
  Drops drops_;
  bool endAfterAnswer_ = false;
  bool multipleService_ = true;
  std::size_t replyLimit_ = kMaxUnconnectedMessage;
  std::vector<SeenRequest> seen_;
  int unregistered_ = 0;
};

}  // namespace tarveloquin::protocols::abcip
