// The station services of the client: each request is one transaction on the link, its answers
// taken from the pending queue the receive task fills.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "protocols/iec104/client.hpp"

namespace tarveloquin::protocols::iec104 {

namespace {

constexpr std::uint8_t kCauseUnknownType = 44;
constexpr std::uint8_t kCauseUnknownCause = 45;
constexpr std::uint8_t kCauseUnknownCommonAddress = 46;
constexpr std::uint8_t kCauseUnknownIoa = 47;
constexpr std::uint8_t kCauseInterrogatedFirst = 20;  // station interrogation
constexpr std::uint8_t kCauseInterrogatedLast = 41;   // counter interrogation group 4
// A transaction ends after this many time-outs while unmatched ASDUs keep coming.
constexpr int kTransactionTimeouts = 4;

// The causes a negative answer to a request of cause `requestCause` may carry: its confirmation
// (activation confirmation, or the request cause of a read) and the unknown-* causes.
bool NegativeCauseOf(std::uint8_t cause, std::uint8_t confirmation) {
  return cause == confirmation || (cause >= kCauseUnknownType && cause <= kCauseUnknownIoa);
}

// The ASDU carries no object, or its first object has this address.
bool AddressedTo(const ASDU& a, std::uint32_t ioa) {
  return a.points.empty() || a.points.front().ioa == ioa;
}

bool Monitor(TypeID t) { return static_cast<std::uint8_t>(t) < 45; }

}  // namespace

base::Error NegativeError(const ASDU& a) {
  switch (a.cause) {
    case kCauseUnknownType:
      return base::Errorf("iec104: the station does not know type {}", String(a.type));
    case kCauseUnknownCause:
      return base::Error("iec104: the station refused the cause of transmission");
    case kCauseUnknownCommonAddress:
      return base::Errorf("iec104: the station does not answer to common address {}", a.commonAddr);
    case kCauseUnknownIoa:
      if (a.points.empty())
        return base::Error("iec104: the station has no such information object");
      return base::Errorf("iec104: the station has no information object {}", a.points[0].ioa);
    default:
      return base::Errorf("iec104: the station refused the {} (negative {})", String(a.type),
                          CauseName(a.cause));
  }
}

std::optional<base::Status> MatchActivation(const ASDU& a, TypeID type, std::uint16_t commonAddr,
                                            std::uint32_t ioa, Point* answer) {
  if (a.type != type || a.commonAddr != commonAddr || !AddressedTo(a, ioa)) return std::nullopt;
  if (a.negative) {
    if (!NegativeCauseOf(a.cause, kCauseActivationConfirmation)) return std::nullopt;
    return base::Fail(NegativeError(a));
  }
  if (a.cause != kCauseActivationConfirmation) return std::nullopt;
  if (answer && !a.points.empty()) *answer = a.points.front();
  return base::Status{};
}

std::optional<base::Status> MatchRead(const ASDU& a, std::uint16_t commonAddr, std::uint32_t ioa,
                                      Point* answer) {
  if (a.commonAddr != commonAddr) return std::nullopt;
  if (a.type == TypeID::kCRdNa1) {
    if (!a.negative || !AddressedTo(a, ioa) || !NegativeCauseOf(a.cause, kCauseRequest)) {
      return std::nullopt;
    }
    return base::Fail(NegativeError(a));
  }
  if (!Monitor(a.type)) return std::nullopt;
  for (const Point& p : a.points) {
    if (p.ioa != ioa) continue;
    if (answer) *answer = p;
    return base::Status{};
  }
  return std::nullopt;
}

std::optional<base::Status> MatchInterrogation(const ASDU& a, TypeID type, std::uint16_t commonAddr,
                                               std::vector<Point>* points) {
  if (a.commonAddr != commonAddr) return std::nullopt;
  if (a.type == type) {
    if (!AddressedTo(a, 0)) return std::nullopt;
    if (a.negative) {
      if (!NegativeCauseOf(a.cause, kCauseActivationConfirmation)) return std::nullopt;
      return base::Fail(NegativeError(a));
    }
    if (a.cause == kCauseActivationTermination) return base::Status{};
    return std::nullopt;
  }
  if (Monitor(a.type) && a.cause >= kCauseInterrogatedFirst && a.cause <= kCauseInterrogatedLast &&
      points) {
    points->insert(points->end(), a.points.begin(), a.points.end());
  }
  return std::nullopt;
}

base::Status Client::Transact(ByteView asdu, const Matcher& match, const base::Context& ctx) {
  std::lock_guard op(opMu_);
  Reap();
  std::unique_lock lock(mu_);
  if (!link_ && !cfg_.redial) {
    return base::Fail(LinkGone(err_, "iec104: not connected"));
  }
  if (auto st = ConnectLocked(lock, ctx); !st) return st;
  const std::shared_ptr<Link> link = link_;
  if (!link) return base::Fail(LinkGone(err_, "iec104: connection closed"));
  auto pending = std::make_shared<Pending>(kPendingCapacity);
  auto arrived = std::make_shared<base::Signal>();
  pending_ = pending;
  pendingArrived_ = arrived;
  lock.unlock();

  const auto finish = [&](base::Status st) {
    std::lock_guard l(mu_);
    if (pending_ == pending) {
      pending_.reset();
      pendingArrived_.reset();
    }
    return st;
  };

  if (auto st = SendASDU(asdu, ctx); !st) {
    std::lock_guard l(mu_);
    if (link_ == link) CloseLocked(st.error());
    pending_.reset();
    pendingArrived_.reset();
    return st;
  }
  const base::Instant hardEnd = clock_.Steady() + kTransactionTimeouts * cfg_.timeout;
  base::Instant silenceEnd = clock_.Steady() + cfg_.timeout;
  for (;;) {
    bool any = false;
    while (auto a = pending->TryReceive()) {
      any = true;
      if (auto done = match(*a)) return finish(std::move(*done));
    }
    const base::Instant now = clock_.Steady();
    if (any) silenceEnd = now + cfg_.timeout;
    if (link->Ctx().Done()) {
      std::optional<base::Error> err;
      {
        std::lock_guard l(mu_);
        err = err_;
      }
      return finish(base::Fail(LinkGone(err, "iec104: connection closed")));
    }
    if (now >= hardEnd) {
      return finish(
          base::Fail(base::Error("iec104: the station did not finish in time", &base::kTimeout)));
    }
    if (now >= silenceEnd) {
      return finish(
          base::Fail(base::Error("iec104: the station did not answer in time", &base::kTimeout)));
    }
    const base::Wake woke = clock_.Sleep(ctx, std::min(silenceEnd, hardEnd) - now, arrived.get());
    if (woke == base::Wake::kStopped) {
      return finish(base::Fail(ctx.Err().value_or(base::Error("iec104: canceled"))));
    }
  }
}

Bytes Client::Command(TypeID type, std::uint32_t ioa, ByteView element) const {
  return EncodeASDU({.type = type,
                     .cause = kCauseActivation,
                     .originator = Origin(),
                     .commonAddr = CommonAddress(),
                     .ioa = ioa},
                    element);
}

base::Result<Point> Client::Activate(TypeID type, std::uint32_t ioa, ByteView element,
                                     const base::Context& ctx) {
  Point answer;
  const std::uint16_t ca = CommonAddress();
  auto st = Transact(
      Command(type, ioa, element),
      [&](const ASDU& a) { return MatchActivation(a, type, ca, ioa & 0xFFFFFF, &answer); }, ctx);
  if (!st) return std::unexpected(std::move(st.error()));
  return answer;
}

base::Result<Point> Client::Execute(TypeID type, std::uint32_t ioa, Bytes element, bool select,
                                    const base::Context& ctx) {
  if (select) {
    Bytes sel = element;
    sel.back() |= 0x80;
    if (auto p = Activate(type, ioa, sel, ctx); !p) {
      return std::unexpected(base::Wrapf(p.error(), "select"));
    }
  }
  element.back() &= 0x7F;
  return Activate(type, ioa, element, ctx);
}

base::Status Client::InterrogateType(TypeID type, int qualifier, std::vector<Point>* points,
                                     const base::Context& ctx) {
  const auto q = static_cast<std::uint8_t>(qualifier);
  const std::uint16_t ca = CommonAddress();
  auto st = Transact(
      Command(type, 0, ByteView(&q, 1)),
      [&](const ASDU& a) { return MatchInterrogation(a, type, ca, points); }, ctx);
  if (!st) return st;
  if (type == TypeID::kCIcNa1 && q == 20) {
    std::lock_guard lock(mu_);
    interrogated_ = clock_.Now();
  }
  return {};
}

base::Result<std::vector<Point>> Client::Interrogate(int qualifier, const base::Context& ctx) {
  std::vector<Point> points;
  auto st = InterrogateType(TypeID::kCIcNa1, qualifier == 0 ? 20 : qualifier, &points, ctx);
  if (!st) return std::unexpected(std::move(st.error()));
  return points;
}

base::Result<std::vector<Point>> Client::InterrogateCounters(int qualifier,
                                                             const base::Context& ctx) {
  std::vector<Point> points;
  auto st = InterrogateType(TypeID::kCCiNa1, qualifier == 0 ? 5 : qualifier, &points, ctx);
  if (!st) return std::unexpected(std::move(st.error()));
  return points;
}

base::Status Client::InterrogateIntoCache(int qualifier, const base::Context& ctx) {
  return InterrogateType(TypeID::kCIcNa1, qualifier == 0 ? 20 : qualifier, nullptr, ctx);
}

base::Status Client::InterrogateCountersIntoCache(int qualifier, const base::Context& ctx) {
  return InterrogateType(TypeID::kCCiNa1, qualifier == 0 ? 5 : qualifier, nullptr, ctx);
}

std::optional<base::Duration> Client::Interrogated() const {
  std::lock_guard lock(mu_);
  if (interrogated_.IsZero()) return std::nullopt;
  return clock_.Now().Sub(interrogated_);
}

base::Result<Point> Client::Read(std::uint32_t ioa, const base::Context& ctx) {
  Point answer;
  const std::uint16_t ca = CommonAddress();
  const Bytes req = EncodeASDU({.type = TypeID::kCRdNa1,
                                .cause = kCauseRequest,
                                .originator = Origin(),
                                .commonAddr = ca,
                                .ioa = ioa},
                               {});
  auto st = Transact(
      req, [&](const ASDU& a) { return MatchRead(a, ca, ioa & 0xFFFFFF, &answer); }, ctx);
  if (!st) return std::unexpected(std::move(st.error()));
  return answer;
}

std::vector<Point> Client::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Point> out;
  out.reserve(cache_.size());
  for (const auto& [ioa, p] : cache_) out.push_back(p);
  return out;
}

base::Result<Point> Client::SingleCommand(std::uint32_t ioa, bool on, bool select, int qualifier,
                                          const base::Context& ctx) {
  return Execute(TypeID::kCScNa1, ioa, {EncSCO(on, qualifier, false)}, select, ctx);
}

base::Result<Point> Client::DoubleCommand(std::uint32_t ioa, bool on, bool select, int qualifier,
                                          const base::Context& ctx) {
  return Execute(TypeID::kCDcNa1, ioa, {EncDCO(on, qualifier, false)}, select, ctx);
}

base::Result<Point> Client::StepCommand(std::uint32_t ioa, bool higher, bool select, int qualifier,
                                        const base::Context& ctx) {
  return Execute(TypeID::kCRcNa1, ioa, {EncDCO(higher, qualifier, false)}, select, ctx);
}

base::Result<Point> Client::SetFloat(std::uint32_t ioa, float value, bool select, int qualifier,
                                     const base::Context& ctx) {
  if (!std::isfinite(value)) {
    return base::Fail(base::Errorf("iec104: set point {} is not a finite number", value));
  }
  return Execute(TypeID::kCSeNc1, ioa, EncSetFloat(value, qualifier, false), select, ctx);
}

base::Result<Point> Client::SetScaled(std::uint32_t ioa, std::int64_t value, bool select,
                                      int qualifier, const base::Context& ctx) {
  if (value < -32768 || value > 32767) {
    return base::Fail(
        base::Errorf("iec104: scaled set point {} is outside -32768 to 32767", value));
  }
  return Execute(TypeID::kCSeNb1, ioa, EncSetScaled(value, qualifier, false), select, ctx);
}

base::Result<Point> Client::SetNormalized(std::uint32_t ioa, double value, bool select,
                                          int qualifier, const base::Context& ctx) {
  if (!(value >= -1.0 && value <= 1.0)) {
    return base::Fail(base::Errorf("iec104: normalized set point {} is outside -1 to 1", value));
  }
  return Execute(TypeID::kCSeNa1, ioa, EncSetScaled(Normalized(value), qualifier, false), select,
                 ctx);
}

base::Result<Point> Client::SetBitstring(std::uint32_t ioa, std::uint32_t bits,
                                         const base::Context& ctx) {
  return Activate(TypeID::kCBoNa1, ioa, EncBitstring(bits), ctx);
}

base::Status Client::ClockSync(base::Time t, const base::Context& ctx) {
  auto p = Activate(TypeID::kCCsNa1, 0, EncodeCP56(t), ctx);
  if (!p) return std::unexpected(std::move(p.error()));
  return {};
}

base::Status Client::Test(const base::Context& ctx) {
  const Bytes pattern = {static_cast<std::uint8_t>(kTestPattern & 0xFF),
                         static_cast<std::uint8_t>(kTestPattern >> 8)};
  auto p = Activate(TypeID::kCTsNa1, 0, pattern, ctx);
  if (!p) return std::unexpected(std::move(p.error()));
  return {};
}

}  // namespace tarveloquin::protocols::iec104
