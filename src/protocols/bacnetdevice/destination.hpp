// The "bacnet" destination: one BACnet/IP device whose objects are the tags routed to it. This
// file holds the object model (one object per served tag with its last usable value), the
// destination's life cycle as the engine drives it, and the property look-ups the serving task
// answers from.
//
// Locking: one read-write lock (Mutex(), a std::shared_mutex). Configure, Update and SetStatus
// take it for writing; Status takes it for reading. The look-ups (Lookup, DeviceProperty, Select,
// FindObject, Order) take no lock: the serving task holds the read lock for the whole time it
// reads objects. The serving task is one thread that reads per request, so its reads never overlap
// and cannot keep an update waiting longer than one read; updates come from several storing tasks
// at once. Update runs on routing's value path: a map look-up and a store, with no allocation for
// a number. Configure logs its warnings after releasing the lock, so a log function may call back
// in.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "platform/udp.hpp"
#include "protocols/bacnetdevice/config.hpp"
#include "protocols/bacnetdevice/properties.hpp"

namespace tarveloquin::protocols::bacnetdevice {

using bacnet::ByteView;

// Reliability codes.
inline constexpr std::uint32_t kNoFaultDetected = 0;
inline constexpr std::uint32_t kUnreliableOther = 7;
inline constexpr std::uint32_t kConfigurationError = 10;
inline constexpr std::uint32_t kCommunicationFailure = 12;

// Error classes and codes of a look-up that has no value.
inline constexpr std::uint32_t kClassObject = 1;
inline constexpr std::uint32_t kClassProperty = 2;
inline constexpr std::uint32_t kCodeUnknownObject = 31;
inline constexpr std::uint32_t kCodeUnknownProperty = 32;
inline constexpr std::uint32_t kCodeInvalidArrayIndex = 42;
inline constexpr std::uint32_t kCodePropertyIsNotAnArray = 50;

// The class and code a property look-up answers when it has no value.
struct LookupError {
  std::uint32_t errorClass = 0;
  std::uint32_t errorCode = 0;

  bool operator==(const LookupError&) const = default;
};

// One served tag.
struct Object {
  std::uint16_t typ = 0;
  std::uint32_t instance = 0;
  adapter::TagInfo info;
  std::uint32_t units = kNoUnits;
  double number = 0;  // the last usable value as a number
  std::string text;   // the last usable value as text
  tags::Quality quality;
  bool seen = false;  // an update arrived

  std::uint32_t Id() const { return ObjectId(typ, instance); }
  // "<device>.<tag>", or the tag name alone without a device.
  std::string Name() const;
  std::span<const std::uint32_t> Properties() const { return PropertyList(typ); }
  std::uint32_t Reliability() const;
  // Appends the value of a property; false (nothing appended) for one the object does not have.
  bool Property(std::uint32_t property, Bytes& out) const;
  // Stores one update: its quality always, its value only when usable.
  void Set(const adapter::TagUpdate& update);
};

// The text of a number as the objects keep it: the fewest digits that read back, in exponent
// form (1e+06, 1.5e-05) when the decimal exponent is below -4 or 6 and above. Writes into `buf`
// and returns the length.
std::size_t FormatNumberText(double value, std::span<char, 32> buf);

// An answer datagram and where it goes.
struct Reply {
  Bytes datagram;
  platform::UdpPeer to;
};

// An answer APDU and the note of its traffic record.
struct Answer {
  Bytes apdu;
  std::string note;
};

class Destination final : public adapter::TagServer {
 public:
  Destination(Config cfg, adapter::Deps deps);
  ~Destination() override;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Ends the serving task and waits for it.
  void Close() override;
  // A tag server receives no routed messages: nothing happens.
  base::Status Send(const base::Context& ctx, const adapter::Message& message) override;
  // Starts the serving task: it binds the listen address, answers datagrams until ctx ends, and
  // after a failure tries again 5 s later (on the destination's clock).
  void Start(const base::Context& ctx) override;
  adapter::Status Status() override;
  // Whether the listen address can be bound (a UDP socket, closed at once).
  adapter::TestResult Test(const base::Context& ctx) override;

  // Replaces the served objects; each starts unseen.
  void Configure(const std::vector<adapter::TagInfo>& tags) override;
  void Update(const adapter::TagUpdate& update) override;

  // Changes the status when state or error differ, and logs the change.
  void SetStatus(std::string_view state, std::string error);
  // The listen address, "host:port".
  std::string Address() const { return ListenAddress(cfg_); }
  const Config& Settings() const { return cfg_; }

  // The lock the serving task holds (shared) while it reads objects.
  std::shared_mutex& Mutex() const { return mu_; }

  // The following read the objects; the caller holds Mutex() at least shared.
  std::uint32_t DeviceID() const { return ObjectId(kDeviceType, cfg_.deviceInstance); }
  // Appends the value of a property of any object (the wildcard device instance names the
  // Device object), or gives the class and code of the failure with nothing appended.
  std::optional<LookupError> Lookup(std::uint32_t objectId, std::uint32_t property,
                                    std::optional<std::uint32_t> index, Bytes& out) const;
  // A Device object property: appends its value and gives nothing, or gives the error
  // (kCodeUnknownProperty when the property is unknown).
  std::optional<LookupError> DeviceProperty(std::uint32_t property,
                                            std::optional<std::uint32_t> index, Bytes& out) const;
  // The properties that all (8), required (105) or optional (80) stand for on an object; for an
  // identifier that is neither the Device object nor served, the special identifier alone.
  std::vector<std::uint32_t> Select(std::uint32_t objectId, std::uint32_t special) const;
  const Object* FindObject(std::uint32_t objectId) const;

  // The services, on the serving task (public for the tests). A datagram is answered or dropped
  // silently; no state is kept between datagrams.
  std::optional<Reply> HandleFrame(ByteView datagram, const platform::UdpPeer& sender);
  std::optional<Bytes> HandleAPDU(ByteView apdu, const platform::UdpPeer& sender);
  std::optional<Bytes> WhoIs(ByteView data, const platform::UdpPeer& sender);
  std::optional<Bytes> WhoHas(ByteView data) const;
  Bytes IAm() const;
  // The Original-Broadcast-NPDU datagram of the I-Am sent when a serving attempt binds, and
  // whether it is sent: "announce" set and a host that is not a loopback host.
  Bytes Announcement() const;
  bool Announces() const;
  Answer ReadProperty(std::uint8_t invokeId, ByteView data) const;
  Answer ReadPropertyMultiple(std::uint8_t invokeId, ByteView data) const;
  // One serving attempt: an error, or none when it ended because ctx ended.
  base::Status Serve(const base::Context& ctx);
  // The Device object's identifier, then the served objects' in ascending order.
  const std::vector<std::uint32_t>& Order() const { return order_; }

 private:
  const Config cfg_;
  const adapter::Deps deps_;
  base::Clock& clock_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  adapter::Status status_;
  std::unordered_map<std::uint32_t, Object> objects_;
  std::unordered_map<std::string, Object*> byTag_;
  std::vector<std::uint32_t> order_;

  void Run(const base::Context& ctx);
  void Traffic(std::uint8_t service, const platform::UdpPeer& sender, std::size_t requestLength,
               const Bytes& answer, std::string note, base::Instant start);

  std::mutex taskMu_;  // guards task_
  std::optional<base::Task> task_;
};

// The factory: parses the configuration and makes a destination that serves only its Device
// object until Configure.
base::Result<std::unique_ptr<Destination>> NewDestination(const base::Json& config,
                                                          const adapter::Deps& deps);

}  // namespace tarveloquin::protocols::bacnetdevice
