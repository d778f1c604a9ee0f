#include "protocols/bacnetdevice/destination.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "adapter/net.hpp"
#include "base/text.hpp"
#include "diag/log_fn.hpp"
#include "platform/host.hpp"
#include "platform/udp.hpp"
#include "protocols/bacnetdevice/services.hpp"

namespace tarveloquin::protocols::bacnetdevice {

namespace {

// readProperty, readPropertyMultiple, i-Am, i-Have, who-Has and who-Is of 40 services.
constexpr std::array<std::uint8_t, 8> kServicesSupported{0x85, 0x06, 0x00, 0x00,
                                                         0x0A, 0x00, 0x30, 0x60};
// analog-input, analog-value, binary-input, binary-value, device and characterstring-value of
// 41 object types.
constexpr std::array<std::uint8_t, 9> kObjectTypesSupported{0x85, 0x07, 0x07, 0xB4, 0x80,
                                                            0x00, 0x00, 0x00, 0x80};

constexpr std::uint32_t kMaxApduLength = 1476;
constexpr std::uint32_t kNoSegmentation = 3;
constexpr std::uint32_t kApduTimeoutMs = 3000;
constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uint32_t kProtocolRevision = 12;

bool IsAnalog(std::uint16_t type) { return type == kTypeAnalogInput || type == kTypeAnalogValue; }
bool IsBinary(std::uint16_t type) { return type == kTypeBinaryInput || type == kTypeBinaryValue; }

// A whole text that reads as a decimal floating-point number.
std::optional<double> ParseDecimal(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr base::Duration kRetryPause = std::chrono::seconds(5);

// The listen address resolves to IPv4 addresses only.
const platform::Resolver& Ipv4Resolver() {
  static const platform::Resolver kResolver(
      [](const std::string& host, const std::string& port,
         const platform::LookupHints& hints) -> base::Result<std::vector<platform::Endpoint>> {
        auto list = platform::SystemLookup(host, port, hints);
        if (!list) return list;
        std::erase_if(*list, [](const platform::Endpoint& ep) { return ep.family != AF_INET; });
        if (list->empty()) return base::Failf("lookup {}: no IPv4 address", host);
        return list;
      });
  return kResolver;
}

// Binds the listen address over IPv4 only. A numeric host is never looked up, so an IPv6 literal
// is refused here rather than by the resolver (and by Check before the design runs).
base::Result<platform::UdpSocket> ListenIpv4(const base::Context& ctx, const std::string& host,
                                             const std::string& address) {
  if (IsIpv6Address(host)) return base::Failf("lookup {}: no IPv4 address", host);
  return platform::UdpSocket::Listen(ctx, address, Ipv4Resolver());
}

double MillisSince(base::Clock& clock, base::Instant start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.Steady() - start);
  return static_cast<double>(us.count()) / 1000.0;
}

}  // namespace

std::size_t FormatNumberText(double value, std::span<char, 32> buf) {
  auto put = [&buf](std::string_view s) {
    std::memcpy(buf.data(), s.data(), s.size());
    return s.size();
  };
  if (std::isnan(value)) return put("NaN");
  if (std::isinf(value)) return put(value > 0 ? "+Inf" : "-Inf");
  if (value == 0) return put(std::signbit(value) ? "-0" : "0");
  std::array<char, 32> sci{};
  auto r = std::to_chars(sci.data(), sci.data() + sci.size(), std::fabs(value),
                         std::chars_format::scientific);
  std::string_view s(sci.data(), static_cast<std::size_t>(r.ptr - sci.data()));
  std::size_t e = s.find('e');
  std::array<char, 20> digits{};
  std::size_t nd = 0;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits[nd++] = c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  std::size_t n = 0;
  if (std::signbit(value)) buf[n++] = '-';
  if (exp < -4 || exp >= 6) {
    buf[n++] = digits[0];
    if (nd > 1) {
      buf[n++] = '.';
      for (std::size_t i = 1; i < nd; ++i) buf[n++] = digits[i];
    }
    buf[n++] = 'e';
    buf[n++] = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a >= 100) buf[n++] = static_cast<char>('0' + a / 100);
    buf[n++] = static_cast<char>('0' + (a / 10) % 10);
    buf[n++] = static_cast<char>('0' + a % 10);
    return n;
  }
  if (exp < 0) {
    buf[n++] = '0';
    buf[n++] = '.';
    for (int i = -1; i > exp; --i) buf[n++] = '0';
    for (std::size_t i = 0; i < nd; ++i) buf[n++] = digits[i];
    return n;
  }
  // 0 <= exp < 6: exp + 1 digits before the point.
  auto whole = static_cast<std::size_t>(exp) + 1;
  for (std::size_t i = 0; i < whole; ++i) buf[n++] = i < nd ? digits[i] : '0';
  if (nd > whole) {
    buf[n++] = '.';
    for (std::size_t i = whole; i < nd; ++i) buf[n++] = digits[i];
  }
  return n;
}

std::string Object::Name() const {
  if (info.device.empty()) return info.name;
  return info.device + "." + info.name;
}

std::uint32_t Object::Reliability() const {
  if (!seen) return kCommunicationFailure;
  if (quality == "GOOD") return kNoFaultDetected;
  if (quality == "CONFIG_ERROR") return kConfigurationError;
  if (quality == "STALE" || quality == "TIMEOUT" || quality == "DISCONNECTED") {
    return kCommunicationFailure;
  }
  return kUnreliableOther;
}

bool Object::Property(std::uint32_t property, Bytes& out) const {
  switch (property) {
    case kPropObjectIdentifier:
      AppendObjectId(out, Id());
      return true;
    case kPropObjectName:
      AppendCharacterString(out, Name());
      return true;
    case kPropObjectType:
      AppendEnumerated(out, typ);
      return true;
    case kPropDescription:
      AppendCharacterString(out, info.description);
      return true;
    case kPropPresentValue:
      if (IsAnalog(typ)) {
        AppendReal(out, static_cast<float>(number));
      } else if (IsBinary(typ)) {
        AppendEnumerated(out, number != 0 ? 1 : 0);  // NaN != 0: active
      } else {
        AppendCharacterString(out, text);
      }
      return true;
    case kPropStatusFlags: {
      const std::array<bool, 4> flags{false, Reliability() != kNoFaultDetected, false, false};
      AppendBits(out, flags);
      return true;
    }
    case kPropEventState:
      AppendEnumerated(out, 0);
      return true;
    case kPropReliability:
      AppendEnumerated(out, Reliability());
      return true;
    case kPropOutOfService:
      AppendBoolean(out, false);
      return true;
    case kPropPolarity:
      if (typ != kTypeBinaryInput) return false;
      AppendEnumerated(out, 0);
      return true;
    case kPropUnits:
      if (!IsAnalog(typ)) return false;
      AppendEnumerated(out, units);
      return true;
    default:
      return false;
  }
}

void Object::Set(const adapter::TagUpdate& update) {
  quality = update.quality;
  seen = true;
  if (!quality.Usable()) return;
  const base::Json& v = update.value;
  if (v.is_null() || v.is_discarded()) return;
  if (v.is_boolean()) {
    bool b = v.get<bool>();
    number = b ? 1 : 0;
    text.assign(b ? "true" : "false");
  } else if (v.is_number()) {
    number = v.get<double>();
    std::array<char, 32> buf{};
    text.assign(buf.data(), FormatNumberText(number, buf));
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    text.assign(s);
    if (auto d = ParseDecimal(s)) number = *d;
  } else {
    text = v.dump();
  }
}

Destination::Destination(Config cfg, adapter::Deps deps)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : base::SystemClock()) {
  status_ = {.state = std::string(adapter::kStateDisconnected), .since = clock_.Now()};
  order_.push_back(DeviceID());
}

Destination::~Destination() { Close(); }

void Destination::Close() {
  std::lock_guard lock(taskMu_);
  task_.reset();  // stops the task and waits for it
}

base::Status Destination::Send(const base::Context& /*ctx*/, const adapter::Message& /*message*/) {
  return {};
}

void Destination::Start(const base::Context& ctx) {
  std::lock_guard lock(taskMu_);
  task_.reset();
  base::Task::ReportFn report;
  if (deps_.logf) {
    report = [this](std::string_view level, std::string_view message) {
      diag::Logf(deps_.logf, level, "{}", message);
    };
  }
  task_.emplace(
      "bacnet " + deps_.name, [this](const base::Context& c) { Run(c); }, std::move(report), ctx);
}

void Destination::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    base::Status st = Serve(ctx);
    if (!st && !ctx.Done()) SetStatus(adapter::kStateError, st.error().Message());
    clock_.Sleep(ctx, kRetryPause);
  }
  SetStatus(adapter::kStateDisconnected, "");
}

bool Destination::Announces() const {
  return cfg_.announce && !platform::IsLoopbackHost(cfg_.host);
}

base::Status Destination::Serve(const base::Context& ctx) {
  auto sock = ListenIpv4(ctx, cfg_.host, Address());
  if (!sock) return base::Fail(sock.error());
  SetStatus(adapter::kStateConnected, "");
  if (Announces()) {
    (void)sock->SendBroadcast(Announcement(), static_cast<std::uint16_t>(cfg_.port));
  }
  // One octet more than a datagram may have: a size over 1600 is a longer datagram, cut by the
  // socket, and is dropped whatever its BVLC length names.
  std::array<std::uint8_t, kReceiveBuffer + 1> buf{};
  for (;;) {
    platform::UdpPeer from;
    auto n = sock->ReceiveFrom(ctx, buf, platform::kNoWaitDeadline, from);
    if (!n) {
      if (ctx.Done()) return {};
      return base::Fail(n.error());
    }
    if (*n > kReceiveBuffer) continue;
    if (auto reply = HandleFrame(ByteView(buf.data(), *n), from)) {
      (void)sock->SendTo(reply->datagram, reply->to);
    }
  }
}

adapter::Status Destination::Status() {
  std::shared_lock lock(mu_);
  return status_;
}

adapter::TestResult Destination::Test(const base::Context& ctx) {
  const base::Instant start = clock_.Steady();
  base::Status st;
  {
    // The same IPv4-only resolution as serving: a host that serving refuses fails here too.
    auto sock = ListenIpv4(ctx, cfg_.host, Address());
    if (!sock) st = base::Fail(sock.error());
  }
  adapter::TestResult result = adapter::ListenResult("udp " + Address(), st);
  result.durationMs = MillisSince(clock_, start);
  return result;
}

void Destination::Configure(const std::vector<adapter::TagInfo>& tags) {
  std::vector<Assignment> assigned = Resolve(tags, cfg_.objects);
  std::vector<std::string> warnings;
  {
    std::unique_lock lock(mu_);
    objects_.clear();
    byTag_.clear();
    order_.assign(1, DeviceID());
    objects_.reserve(tags.size());
    byTag_.reserve(tags.size());
    for (std::size_t i = 0; i < assigned.size(); ++i) {
      const Assignment& a = assigned[i];
      Object obj{.typ = ObjectTypeCode(a.type).value_or(kTypeAnalogInput),
                 .instance = a.instance,
                 .info = tags[i],
                 .units = a.units};
      std::uint32_t id = obj.Id();
      auto [it, fresh] = objects_.insert_or_assign(id, std::move(obj));
      byTag_[tags[i].id] = &it->second;
      if (fresh) order_.push_back(id);
      if (!a.note.empty() && deps_.logf) {
        warnings.push_back(
            fmt::format("destination {}: tag {}: {}", deps_.name, it->second.Name(), a.note));
      }
    }
    std::sort(order_.begin() + 1, order_.end());
  }
  for (const std::string& w : warnings) diag::Logf(deps_.logf, "warning", "{}", w);
}

void Destination::Update(const adapter::TagUpdate& update) {
  std::unique_lock lock(mu_);
  auto it = byTag_.find(update.tagId);
  if (it == byTag_.end()) return;
  it->second->Set(update);
}

void Destination::SetStatus(std::string_view state, std::string error) {
  std::size_t served = 0;
  {
    std::unique_lock lock(mu_);
    if (status_.state == state && status_.lastError == error) return;
    status_ = {.state = std::string(state), .lastError = error, .since = clock_.Now()};
    served = objects_.size();
  }
  if (!deps_.logf) return;
  if (!error.empty()) {
    diag::Logf(deps_.logf, "warning", "destination {}: {}", deps_.name, error);
  } else if (state == adapter::kStateConnected) {
    diag::Logf(deps_.logf, "info",
               "destination {}: BACnet/IP device {} listening on udp {} with {} objects",
               deps_.name, cfg_.deviceInstance, Address(), served);
  }
}

const Object* Destination::FindObject(std::uint32_t objectId) const {
  auto it = objects_.find(objectId);
  return it == objects_.end() ? nullptr : &it->second;
}

std::optional<LookupError> Destination::DeviceProperty(std::uint32_t property,
                                                       std::optional<std::uint32_t> index,
                                                       Bytes& out) const {
  if (index) {
    if (property != kPropObjectList) return LookupError{kClassProperty, kCodePropertyIsNotAnArray};
    if (*index == 0) {
      AppendUnsigned(out, static_cast<std::uint32_t>(order_.size()));
      return std::nullopt;
    }
    if (*index > order_.size()) return LookupError{kClassProperty, kCodeInvalidArrayIndex};
    AppendObjectId(out, order_[*index - 1]);
    return std::nullopt;
  }
  switch (property) {
    case kPropObjectIdentifier:
      AppendObjectId(out, DeviceID());
      break;
    case kPropObjectName:
      AppendCharacterString(out, cfg_.deviceName);
      break;
    case kPropObjectType:
      AppendEnumerated(out, kDeviceType);
      break;
    case kPropSystemStatus:
      AppendEnumerated(out, 0);
      break;
    case kPropVendorName:
      AppendCharacterString(out, cfg_.vendorName);
      break;
    case kPropVendorIdentifier:
      AppendUnsigned(out, cfg_.vendorId);
      break;
    case kPropModelName:
      AppendCharacterString(out, cfg_.modelName);
      break;
    case kPropFirmwareRevision:
    case kPropApplicationSoftwareVersion:
      AppendCharacterString(out, kVersion);
      break;
    case kPropLocation:
      AppendCharacterString(out, cfg_.location);
      break;
    case kPropDescription:
      AppendCharacterString(out, cfg_.description);
      break;
    case kPropProtocolVersion:
      AppendUnsigned(out, kProtocolVersion);
      break;
    case kPropProtocolRevision:
      AppendUnsigned(out, kProtocolRevision);
      break;
    case kPropProtocolServicesSupported:
      out.insert(out.end(), kServicesSupported.begin(), kServicesSupported.end());
      break;
    case kPropProtocolObjectTypesSupported:
      out.insert(out.end(), kObjectTypesSupported.begin(), kObjectTypesSupported.end());
      break;
    case kPropObjectList:
      for (std::uint32_t id : order_) AppendObjectId(out, id);
      break;
    case kPropMaxApduLengthAccepted:
      AppendUnsigned(out, kMaxApduLength);
      break;
    case kPropSegmentationSupported:
      AppendEnumerated(out, kNoSegmentation);
      break;
    case kPropApduTimeout:
      AppendUnsigned(out, kApduTimeoutMs);
      break;
    case kPropNumberOfApduRetries:
      AppendUnsigned(out, 0);
      break;
    case kPropDeviceAddressBinding:
      break;  // an empty list
    case kPropDatabaseRevision:
      AppendUnsigned(out, 1);
      break;
    default:
      return LookupError{kClassProperty, kCodeUnknownProperty};
  }
  return std::nullopt;
}

std::optional<LookupError> Destination::Lookup(std::uint32_t objectId, std::uint32_t property,
                                               std::optional<std::uint32_t> index,
                                               Bytes& out) const {
  if (objectId == ObjectId(kDeviceType, kWildcardInstance)) objectId = DeviceID();
  if (objectId == DeviceID()) return DeviceProperty(property, index, out);
  const Object* obj = FindObject(objectId);
  if (obj == nullptr) return LookupError{kClassObject, kCodeUnknownObject};
  std::size_t before = out.size();
  if (!obj->Property(property, out)) return LookupError{kClassProperty, kCodeUnknownProperty};
  if (index) {
    out.resize(before);
    return LookupError{kClassProperty, kCodePropertyIsNotAnArray};
  }
  return std::nullopt;
}

std::vector<std::uint32_t> Destination::Select(std::uint32_t objectId,
                                               std::uint32_t special) const {
  if (objectId == ObjectId(kDeviceType, kWildcardInstance)) objectId = DeviceID();
  const Object* obj = FindObject(objectId);
  if (obj == nullptr && objectId != DeviceID()) return {special};
  std::span<const std::uint32_t> list =
      obj != nullptr ? obj->Properties() : PropertyList(kDeviceType);
  std::vector<std::uint32_t> out;
  for (std::uint32_t p : list) {
    if (special == kPropAll || (special == kPropOptional) == IsOptionalProperty(p)) {
      out.push_back(p);
    }
  }
  return out;
}

base::Result<std::unique_ptr<Destination>> NewDestination(const base::Json& config,
                                                          const adapter::Deps& deps) {
  auto cfg = Parse(config);
  if (!cfg) return base::Fail(cfg.error());
  auto d = std::make_unique<Destination>(std::move(*cfg), deps);
  d->Configure({});
  return d;
}

}  // namespace tarveloquin::protocols::bacnetdevice
