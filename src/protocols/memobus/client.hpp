// The MEMOBUS master of one slave station: RTU, ASCII or MBAP framing over a serial line or TCP
// (a serial device server for RTU and ASCII). One lock serialises every operation, retries
// included. On a serial line the port is a shared line of the run's table, held over a request
// and its repeats, so stations on one port never interleave; after a failed attempt the line is
// left to settle (a late answer is drained) before the next frame goes out, and the last failed
// attempt gives the line back. On TCP each attempt that fails on the wire or in its frame closes
// the link and the next one dials again. In RTU and ASCII framing a reply counts only when it
// answers the request: the station, the function, the byte count of a read and the echo of a
// write. No attempt starts after the caller's deadline, and the lock wait ends by it too.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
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
  // The table whose line a serial client takes; a table of its own when null.
  std::shared_ptr<linkstream::Lines> lines;
};

Config WithDefaults(Config c);
// The framing against the link settings, and the station number.
base::Status Validate(const Config& c);

class Client final : public linkstream::StreamOrLine {
 public:
  explicit Client(Config config);

  // The settings are checked first (Validate, and a TCP port of 1-65535).
  base::Status Connect(const base::Context& ctx) override;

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
  struct Defaulted {};
  Client(Defaulted /*unused*/, Config config);

  base::Status CheckSettings() const;
  // Takes the lock and runs one exchange.
  base::Result<Bytes> Transact(const base::Context& ctx, const Bytes& pdu);
  // Sends the request PDU, with retries, and gives the reply PDU.
  base::Result<Bytes> TransactLocked(const base::Context& ctx, const Bytes& pdu);
  // One attempt on a held link: the request's frame out, the reply PDU that answers it back.
  base::Result<Bytes> Attempt(const base::Context& ctx, linkstream::LineHold& hold,
                              const Bytes& pdu);
  // Reads and checks the reply frame of one attempt.
  base::Result<Reply> ReadReply(const base::Context& ctx, linkstream::Reader& rd, const Bytes& pdu);
  base::Result<Reply> ReadTcpReply(const base::Context& ctx, linkstream::Reader& rd);
  base::Result<Reply> ReadRtuReply(const base::Context& ctx, linkstream::Reader& rd);

  base::Result<std::vector<std::uint16_t>> ReadWordsLocked(const base::Context& ctx,
                                                           const Address& a, int count);
  base::Status WriteWordsLocked(const base::Context& ctx, const Address& a,
                                std::span<const std::uint16_t> words);

  const Config cfg_;
  // Held over a whole operation (a read-modify-write included); the link's own lock is taken
  // inside it for each exchange.
  sources::ExchangeLock op_;
  std::uint16_t transaction_ = 0;  // the last MBAP transaction identifier; guarded by op_
};

}  // namespace tarveloquin::protocols::memobus
