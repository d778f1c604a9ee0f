// The FX programming-port client of one controller on its serial port or behind a serial-to-
// Ethernet gateway: byte reads of the memory map, word writes and bit forces, one frame each way.
// One lock serialises every operation; the lock wait and every exchange end by the caller's
// deadline. On a serial line the port is a line of the run's table, held over each exchange, so
// devices on one port share it. The line carries no request number, so a reply is taken only
// when it has exactly the data digits asked for, its ETX and a matching sum; an exchange that
// fails on the wire drops the link, and any failed exchange (a garbled or short reply too) leaves
// the line to be settled before the next frame goes out, so a late answer never answers it.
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
#include "protocols/melsecfx/address.hpp"
#include "protocols/melsecfx/frames.hpp"

namespace tarveloquin::protocols::melsecfx {

// Noise skipped before a reply's STX, per exchange, before the link is dropped.
inline constexpr std::size_t kMaxNoise = 4096;

struct Config {
  std::string mode;  // "serial" or "tcp"; empty: "serial" when serialPort is set, else "tcp"
  std::string serialPort;
  int baud = 0;        // 9600 when 0
  int dataBits = 0;    // 7 when 0
  std::string parity;  // one letter: "N" none, "O" odd, anything else even
  std::string host;    // the serial gateway
  std::uint16_t port = 0;
  base::Duration timeout{};  // 5 s when 0
  // The table whose line a serial client takes; a table of its own when null.
  std::shared_ptr<linkstream::Lines> lines;
};

Config WithDefaults(Config c);

class Client final : public linkstream::StreamOrLine {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  // `count` words, two bytes each, low byte first.
  base::Result<Bytes> ReadWords(const base::Context& ctx, const Address& a, int count);
  base::Result<std::vector<bool>> ReadBits(const base::Context& ctx, const Address& a, int count);
  base::Status WriteWords(const base::Context& ctx, const Address& a,
                          std::span<const std::uint8_t> data);
  base::Status WriteBit(const base::Context& ctx, const Address& a, bool on);

 private:
  struct Defaulted {};
  Client(Defaulted /*unused*/, Config config);

  // Starts the exchange and sends the frame; a failed send drops the link.
  base::Status SendLocked(const base::Context& ctx, linkstream::LineHold& hold,
                          const std::string& frame);
  // The data bytes of the reply to a read of `count` bytes, read in one held exchange.
  base::Result<Bytes> ReadLocked(const base::Context& ctx, linkstream::LineHold& hold, int byteAddr,
                                 int count);
  base::Status AckLocked(const base::Context& ctx, linkstream::LineHold& hold);
  base::Status WriteFrame(const base::Context& ctx, const std::string& frame);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::melsecfx
