// The DLMS/COSEM client of one meter over TCP: every APDU framed in the 8-byte wrapper (version,
// source and destination wPort, length), an application association opened with an AARQ (no
// authentication or a low-level password) and released on close, and the GET, SET and ACTION
// services inside it. One lock serialises every operation; each exchange ends by its own deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/tcp.hpp"
#include "protocols/dlms/association.hpp"
#include "protocols/dlms/data.hpp"
#include "protocols/dlms/obis.hpp"
#include "protocols/dlms/services.hpp"
#include "sources/driver.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::dlms {

inline constexpr std::uint16_t kDefaultPort = 4059;
// The public client and the management logical device.
inline constexpr std::uint16_t kPublicClient = 16;
inline constexpr std::uint16_t kManagementServer = 1;

// One meter's settings. The password is a secret: nothing here serialises, formats or logs it.
struct Config {
  std::string host;
  int port = 0;              // 4059 when 0
  std::uint16_t client = 0;  // source wPort; 16 when 0
  std::uint16_t server = 0;  // destination wPort; 1 when 0
  std::string auth;          // "none" (when empty), "low" or "high"
  std::string password;      // low-level security
  int timeoutSec = 0;        // connect and each exchange; 10 when 0

  Config WithDefaults() const;
  base::Status Validate() const;
};

// An APDU the wrapper's 16-bit length can carry.
inline constexpr std::size_t kMaxApdu = 0xFFFF;
// A block transfer collects at most this much data, in at most this many blocks.
inline constexpr std::size_t kMaxBlockBytes = std::size_t{1} << 20;
inline constexpr std::uint32_t kMaxBlocks = 4096;

class Client final : public sources::Conn {
 public:
  explicit Client(Config config) : cfg_(config.WithDefaults()) {}
  ~Client() override;

  // Connects and associates unless associated.
  base::Status Connect(const base::Context& ctx) override;
  // Releases the association (62 00, not awaited) and closes the connection.
  void Close() override;
  // Associated on an open connection.
  bool Connected() override;
  bool Associated() { return Connected(); }
  // The server-max-receive-pdu-size of the last accepted association (0 before the first).
  std::uint16_t ServerMaxPdu();

  // One attribute, with the meter's block transfer when the value does not fit one reply.
  base::Result<Value> Get(const base::Context& ctx, const AttributeDescriptor& d);
  struct Register {
    double value = 0;
    ScalerUnit scalerUnit;
  };
  // A register's value (class 3, attribute 2) scaled by its scaler_unit (attribute 3).
  base::Result<Register> GetRegister(const base::Context& ctx, const Obis& obis);
  base::Status Set(const base::Context& ctx, const AttributeDescriptor& d, const Value& v);
  // Invokes a method. `out` holds the result (and a return value) whenever the meter answered.
  base::Status Action(const base::Context& ctx, std::uint16_t classId, const Obis& obis,
                      std::int8_t method, const std::optional<Value>& params, ActionReply& out);

 private:
  base::Status ConnectLocked(const base::Context& ctx);
  // Sends one APDU and returns the reply APDU; a transport failure closes the connection.
  base::Result<Bytes> ExchangeLocked(const base::Context& ctx, const Bytes& apdu);
  base::Status WriteLocked(const base::Context& ctx, const Bytes& apdu, base::SteadyTime deadline);
  base::Result<Bytes> ReadLocked(const base::Context& ctx, base::SteadyTime deadline);
  void CloseLocked();
  std::uint8_t NextInvokeId();
  // One exchange of a request numbered `invoke`: a reply that names another id drops the link.
  base::Result<Bytes> RequestLocked(const base::Context& ctx, const Bytes& apdu,
                                    std::uint8_t invoke);

  const Config cfg_;
  sources::ExchangeLock mu_;
  platform::TcpConn conn_;
  bool associated_ = false;
  std::uint8_t invokeId_ = 0;
  std::uint16_t serverMax_ = 0;
};

}  // namespace tarveloquin::protocols::dlms
