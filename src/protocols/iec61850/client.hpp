// The MMS client of one IED: TCP, COTP, session, presentation, ACSE and the MMS initiate on the
// first request, then one confirmed request/response exchange at a time with invoke identifiers
// that keep counting across reconnections. One lock serialises every operation; every exchange,
// the lock wait included, ends by the caller's deadline.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/tcp.hpp"
#include "protocols/iec61850/ber.hpp"
#include "protocols/iec61850/upper.hpp"
#include "protocols/isotcp/isotcp.hpp"
#include "sources/driver.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::iec61850 {

struct Config {
  std::string host;
  std::uint16_t port = 0;    // 102 when 0
  Bytes callingTsap;         // 00 01 when empty
  Bytes calledTsap;          // 00 01 when empty
  base::Duration timeout{};  // 5 s when 0
};

Config WithDefaults(Config c);

// The longest message read: the initiate's 65,000 octets and the layers' wrappers.
inline constexpr std::size_t kMaxMessage = 66000;

class Client final : public sources::Conn {
 public:
  explicit Client(Config config) : cfg_(WithDefaults(std::move(config))) {}
  ~Client() override { Close(); }

  base::Status Connect(const base::Context& ctx) override;
  // Sends a conclude (not awaited) and closes; nothing when not connected.
  void Close() override;
  bool Connected() override;

  // One confirmed exchange of a service element; the answer's service response element. Service
  // errors and rejects leave the connection open, and so does a request left without one byte of
  // answer, unless the one before it was too; every other failure closes it.
  base::Result<ServiceAnswer> Request(const base::Context& ctx, ByteView service);

  const Config& Settings() const { return cfg_; }

 private:
  base::Status ConnectLocked(const base::Context& ctx);
  void CloseLocked() {
    conn_.Close();
    rd_.Reset();
    silentOnce_ = false;
  }
  base::Status AssociateLocked(const base::Context& ctx, base::SteadyTime deadline);

  const Config cfg_;
  sources::ExchangeLock mu_;
  platform::TcpConn conn_;
  isotcp::BufferedReader rd_{conn_};  // all input; emptied whenever conn_ closes
  std::int64_t invoke_ = 0;
  // The link's last request went without one byte of answer.
  bool silentOnce_ = false;
};

}  // namespace tarveloquin::protocols::iec61850
