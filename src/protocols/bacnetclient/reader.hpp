// A round's properties read with ReadPropertyMultiple, in requests no larger than the device
// takes: the most properties a request holds is learnt from the device's refusals for want of
// room (sources::LearntSize), logged once, and tried again at double after a while. What a
// failed request means for the device (a time-out, a refusal of the form, an answer that does
// not match) is the poller's fault policy's to decide: the reader never reads a property alone.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "diag/log_fn.hpp"
#include "protocols/bacnet/value.hpp"
#include "protocols/bacnetclient/address.hpp"
#include "protocols/bacnetclient/client.hpp"
#include "protocols/bacnetclient/frames.hpp"
#include "sources/faults.hpp"
#include "sources/helpers.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::bacnetclient {

// The most a ReadPropertyMultiple request holds: a device on an MS/TP network behind a router
// takes no more, and every BACnet/IP device takes at least as much.
inline constexpr std::size_t kMaxRequestApdu = 480;
// The most properties such a request can name (two octets each, one object).
inline constexpr std::size_t kMaxRequestProperties = kMaxRequestApdu / 2;

// What the reader asks of a device: one ReadPropertyMultiple exchange. The device's connection
// is one; tests give it a device in memory.
class Properties {
 public:
  virtual ~Properties() = default;
  // Fills `out` (on a reply that does not decode, with the results before the fault); sets
  // `refusal` when the device answers with a Reject, an Abort or an Error.
  virtual base::Status ReadMultiple(const base::Context& ctx, const std::vector<PropertyRef>& refs,
                                    std::vector<PropertyResult>& out, Refusal& refusal) = 0;
};

// A value read for the tag table: numbers (booleans, integers, reals) as a float, every other
// value as its printed text.
sources::Reading ReadingOf(const bacnet::Value& v);

// One device's many-property reads, with the size its refusals taught.
class ManyReader {
 public:
  // `prefix` starts each log line ("bacnet-client AHU 3").
  ManyReader(base::Clock& clock, diag::LogFn logf, std::string prefix);

  // Each property as a ReadProperty of it alone would give it (a property's own error in the
  // acknowledgement is that tag's), read in the tags' order with requests of at most the size
  // learnt and kMaxRequestApdu octets. A request refused for want of room (an Abort:
  // buffer-overflow, segmentation-not-supported, apdu-too-long; a Reject: buffer-overflow,
  // too-many-arguments) is asked again smaller, down to the most the device answered below the
  // least it refused (one property alone refused so fails the request: kManyFailed). The whole
  // call fails, standing for every property, when a request gets no
  // answer (a time-out), when the device refuses the service (a Reject of another reason, an
  // Error of class services: sources::kManyRefused), or when its answer is any other refusal or
  // does not match the request (sources::kManyFailed).
  base::Result<sources::Readings> Read(const base::Context& ctx, Properties& device,
                                       std::span<const PropertyRef* const> refs);

  // The most properties the next request may name.
  std::size_t Size() { return size_.Size(); }

 private:
  // Tells the size what this call's requests taught, and logs what changed.
  void Learn(const sources::RoomSeen& room, const std::string& refusal);

  sources::LearntSize size_;
  const diag::LogFn logf_;
  const std::string prefix_;
};

}  // namespace tarveloquin::protocols::bacnetclient
