// The FINS client of one controller: memory-area reads and writes of words and single bits, one
// frame each way, over UDP (one datagram each way) or FINS/TCP (after the node-address
// handshake). One lock serialises every operation; the lock wait and every exchange end by the
// caller's deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/udp.hpp"
#include "protocols/fins/address.hpp"
#include "protocols/fins/frames.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "sources/driver.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::fins {

inline constexpr std::uint16_t kDefaultPort = 9600;

struct Config {
  std::string mode;  // "udp", "tcp" or "serial"; empty: "serial" when serialPort is set, else "udp"
  std::string host;
  std::uint16_t port = 0;  // 9600 when 0
  std::string serialPort;
  int baud = 0;
  std::string parity;
  std::uint8_t destNode = 0;  // DA1; 0: from the host address
  std::uint8_t srcNode = 0;   // SA1; 1 when 0
  base::Duration timeout{};   // 5 s when 0
};

Config WithDefaults(Config c);

// The last byte of an IPv4 address (also one written in IPv6 form), else 1.
std::uint8_t LastOctet(std::string_view host);

class Client final : public sources::Conn {
 public:
  explicit Client(Config config) : cfg_(WithDefaults(std::move(config))) {}
  ~Client() override { Close(); }

  base::Status Connect(const base::Context& ctx) override;
  void Close() override;
  bool Connected() override;

  base::Result<Bytes> ReadWords(const base::Context& ctx, const Address& a, int count);
  base::Status WriteWords(const base::Context& ctx, const Address& a, int count, ByteView data);
  base::Result<std::vector<bool>> ReadBits(const base::Context& ctx, const Address& a, int count);
  base::Status WriteBits(const base::Context& ctx, const Address& a, const std::vector<bool>& bits);
  // One multiple memory area read of 1 to kMaxMultipleItems items: each a word, or a bit as 0 or
  // 1. A unit that does not take the command answers with an error of kind
  // sources::kManyRefused.
  // The controller status read: the CPU's status and mode, as "run", "stop" and the like.
  base::Result<std::string> ReadStatus(const base::Context& ctx);
  base::Result<std::vector<std::uint16_t>> ReadMultiple(const base::Context& ctx,
                                                        std::span<const Address> items);

  // The SID of the last request sent (for tests of the wrap after 255).
  void SetSidForTest(std::uint8_t sid);
  Header HeaderForTest();

 private:
  base::Status ConnectLocked(const base::Context& ctx);
  void CloseLocked();
  base::Status HandshakeLocked(const base::Context& ctx);
  // Numbers, sends and receives one command; gives the response's data.
  base::Result<Bytes> RequestLocked(const base::Context& ctx, std::uint16_t command,
                                    ByteView params);
  base::Result<Bytes> TcpExchangeLocked(const base::Context& ctx, const Bytes& frame,
                                        const Echo& want);
  base::Result<Bytes> UdpExchangeLocked(const base::Context& ctx, const Bytes& frame,
                                        const Echo& want);
  base::Result<Bytes> ReadTcpPacket(const base::Context& ctx, std::uint32_t& command);

  const Config cfg_;
  sources::ExchangeLock mu_;
  platform::UdpSocket udp_;
  std::unique_ptr<linkstream::Stream> s_;
  std::unique_ptr<linkstream::Reader> rd_;
  std::uint8_t srcNode_ = 0;
  std::uint8_t destNode_ = 0;
  std::uint8_t sid_ = 0;
};

}  // namespace tarveloquin::protocols::fins
