// The MEMOBUS master of one slave station: RTU, ASCII or MBAP framing over a serial line or TCP
// (a serial device server for RTU and ASCII). One lock serialises every operation, retries
// included; each attempt that fails on the wire or in its frame closes the link and the next one
// dials again. No attempt starts after the caller's deadline, and the lock wait ends by it too.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/link_conn.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/memobus/address.hpp"
#include "protocols/memobus/frames.hpp"

namespace tarveloquin::protocols::memobus {

inline constexpr int kMaxSlave = 63;

struct Config {
  std::string framing;     // "rtu", "ascii" or "tcp"; empty: "rtu" with a serial port, else "tcp"
  std::string serialPort;  // when set, the link is this port whatever the framing
  int baud = 0;            // 19200 when 0
  std::string parity;      // a letter: "N" none, "O" odd, anything else even; "E" when empty
  std::string host;
  int port = 0;            // 502 when 0
  std::uint8_t slave = 0;  // 1-63; 1 when 0
  bool extended = false;   // the extended function codes and message limits
  int timeoutSec = 0;      // of a connect and of each attempt; 5 when 0 or less
  int retries = 0;         // attempts after the first; 2 when 0 or less
};

Config WithDefaults(Config c);
// The framing against the link settings, and the station number.
base::Status Validate(const Config& c);

class Client final : public linkstream::LinkConn {
 public:
  explicit Client(Config config) : LinkConn("memobus"), cfg_(WithDefaults(std::move(config))) {}
  ~Client() override { Close(); }

  const Config& Settings() const { return cfg_; }

  base::Result<std::vector<std::uint16_t>> ReadWords(const base::Context& ctx, const Address& a,
                                                     int count);
  base::Result<std::vector<bool>> ReadBits(const base::Context& ctx, const Address& a, int count);
  base::Status WriteWords(const base::Context& ctx, const Address& a,
                          std::span<const std::uint16_t> words);
  // An MB bit; one above word 4095 is changed in its MW word, read and written back under one
  // hold of the lock, so two bit writers of one word both keep their bit.
  base::Status WriteBit(const base::Context& ctx, const Address& a, bool on);

  // Two words at MW of the address's word number, the low half first.
  base::Result<std::int32_t> ReadLong(const base::Context& ctx, const Address& a);
  base::Status WriteLong(const base::Context& ctx, const Address& a, std::int32_t value);
  base::Result<float> ReadFloat(const base::Context& ctx, const Address& a);
  base::Status WriteFloat(const base::Context& ctx, const Address& a, float value);
  // The station's echo of `value`; an echo that differs is an error naming both.
  base::Result<std::uint16_t> Loopback(const base::Context& ctx, std::uint16_t value);

 private:
  base::Result<std::unique_ptr<linkstream::Stream>> Open(const base::Context& ctx) override;
  // Takes the lock and runs one exchange.
  base::Result<Bytes> Transact(const base::Context& ctx, const Bytes& pdu);
  // Sends the request PDU, with retries, and gives the reply PDU.
  base::Result<Bytes> TransactLocked(const base::Context& ctx, const Bytes& pdu);
  // Reads and checks the reply frame of one attempt.
  base::Result<Reply> ReadReplyLocked(const base::Context& ctx, std::uint8_t function);
  base::Result<Reply> ReadTcpReplyLocked(const base::Context& ctx);
  base::Result<Reply> ReadRtuReplyLocked(const base::Context& ctx);

  base::Result<std::vector<std::uint16_t>> ReadWordsLocked(const base::Context& ctx,
                                                           const Address& a, int count);
  base::Status WriteWordsLocked(const base::Context& ctx, const Address& a,
                                std::span<const std::uint16_t> words);

  const Config cfg_;
  std::uint16_t transaction_ = 0;  // the last MBAP transaction identifier; guarded by mu_
};

}  // namespace tarveloquin::protocols::memobus
