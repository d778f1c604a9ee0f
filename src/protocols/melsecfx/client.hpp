// The FX programming-port client of one controller on its serial port or behind a serial-to-
// Ethernet gateway: byte reads of the memory map, word writes and bit forces, one frame each way.
// One lock serialises every operation; the lock wait and every exchange end by the caller's
// deadline. The line carries no request number, so what is left on it is dropped before each
// request, and an exchange that fails on the wire drops the link.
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
};

Config WithDefaults(Config c);

class Client final : public linkstream::LinkConn {
 public:
  explicit Client(Config config) : LinkConn("melsecfx"), cfg_(WithDefaults(std::move(config))) {}
  ~Client() override { Close(); }

  // `count` words, two bytes each, low byte first.
  base::Result<Bytes> ReadWords(const base::Context& ctx, const Address& a, int count);
  base::Result<std::vector<bool>> ReadBits(const base::Context& ctx, const Address& a, int count);
  base::Status WriteWords(const base::Context& ctx, const Address& a,
                          std::span<const std::uint8_t> data);
  base::Status WriteBit(const base::Context& ctx, const Address& a, bool on);

 private:
  base::Result<std::unique_ptr<linkstream::Stream>> Open(const base::Context& ctx) override;
  base::Status SendLocked(const base::Context& ctx, const std::string& frame);
  // The data bytes of the reply to a read of `count` bytes.
  base::Result<Bytes> ReadLocked(const base::Context& ctx, int byteAddr, int count);
  base::Status AckLocked(const base::Context& ctx);
  base::Status WriteFrame(const base::Context& ctx, const std::string& frame);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::melsecfx
