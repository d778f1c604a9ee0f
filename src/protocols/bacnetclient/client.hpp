// The BACnet/IP client of one device: confirmed property reads and writes over one UDP socket,
// replies matched by invoke id and by the device's address, a request sent again after each
// silent wait, and Who-Is. One lock serialises the exchanges; every exchange (the lock wait
// included) ends by the caller's deadline when that comes first.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/udp.hpp"
#include "protocols/bacnet/value.hpp"
#include "protocols/bacnetclient/address.hpp"
#include "protocols/bacnetclient/frames.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::bacnetclient {

struct Config {
  std::string host;  // the device, or the router in front of it when network is set
  int port = 0;      // used as given
  std::uint32_t deviceInstance = 0;
  std::uint16_t network = 0;  // 0: the device is on the local network
  std::string mac;            // the device's MAC on that network, as bacnet::ParseMAC reads it
  int timeoutSec = 0;         // the wait for a reply to one send
  int retries = 0;            // sends after the first

  base::Status Validate() const;
};

// The kind of a ReadPropertyMultiple's error when the device's acknowledgement came but does not
// decode, or is of another service.
inline constexpr base::ErrorKind kReplyUnread{"bacnet acknowledgement does not decode"};

// A reply that ended an exchange.
struct Reply {
  std::uint8_t pduType = 0;
  std::uint8_t invokeId = 0;
  std::uint8_t service = 0;
  Bytes data;
};

// What a device answered in place of an acknowledgement: a Reject or an Abort with its reason,
// or an Error-PDU with its class and code.
struct Refusal {
  std::uint8_t pduType = 0;  // bacnet::kRejectPdu, kAbortPdu or kErrorPdu
  std::uint8_t reason = 0;   // of a Reject or an Abort
  std::optional<bacnet::APIError> error;
};

class Client {
 public:
  explicit Client(Config config) : cfg_(std::move(config)) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<bacnet::Value> ReadProperty(const base::Context& ctx, const PropertyRef& ref);
  // Fills `out`; on a decoding error of the reply (of kind kReplyUnread) the results read before
  // it stay there. `refusal`, when given, is set when the device answers with a Reject, Abort or
  // Error.
  base::Status ReadPropertyMultiple(const base::Context& ctx, const std::vector<PropertyRef>& refs,
                                    std::vector<PropertyResult>& out, Refusal* refusal = nullptr);
  base::Status WriteProperty(const base::Context& ctx, const PropertyRef& ref,
                             const bacnet::Value& value, std::uint8_t priority);
  base::Status WritePropertyMultiple(const base::Context& ctx, const std::vector<WriteSpec>& specs);
  // Writes a null at `priority` (1-16).
  base::Status Relinquish(const base::Context& ctx, const PropertyRef& ref, std::uint8_t priority);
  // Sends one Who-Is to the device's address and collects I-Ams for `wait` (2 s when 0 or
  // less), one per device instance, in the order they came.
  base::Result<std::vector<IAm>> WhoIs(const base::Context& ctx, std::int32_t low,
                                       std::int32_t high, base::Duration wait);
  // The open socket's local address; empty without one.
  std::string LocalAddr();
  void Close();

  // Advances the invoke id (255 wraps to 0) and returns it; the first request uses 1.
  std::uint8_t NextInvokeID();
  // One confirmed exchange of `apdu`, numbered `id`; `refusal`, when given, is set when the
  // device answers with a Reject, Abort or Error.
  base::Result<Reply> Request(const base::Context& ctx, ByteView apdu, std::uint8_t id,
                              Refusal* refusal = nullptr);

 private:
  base::Status ConnectLocked(const base::Context& ctx);
  // The invoke id the next NextInvokeID gives, without taking it.
  std::uint8_t PeekInvokeID() const;

  const Config cfg_;
  sources::ExchangeLock mu_;
  platform::UdpSocket conn_;  // guarded by mu_
  platform::UdpPeer addr_;    // guarded by mu_: the resolved Host and Port
  std::string addrText_;      // guarded by mu_
  std::atomic<std::uint8_t> invokeId_{0};
};

}  // namespace tarveloquin::protocols::bacnetclient
