// The RK512 client of one partner on a serial line: each FETCH or SEND telegram goes out in one
// 3964R block (STX answered by DLE, the block answered by DLE) and the partner's response comes
// back in the next (its STX answered by DLE, its block by DLE, or by NAK when the block check
// fails). The client always opens the exchange and never repeats anything: a NAK, an unexpected
// byte, a bad block or a silent span of the time-out ends the request and closes the port; a
// short response or a PLC error keeps it. What is pending on the line is dropped before each STX.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/serial.hpp"
#include "protocols/linkstream/link_conn.hpp"
#include "protocols/rk512/frames.hpp"

namespace tarveloquin::protocols::rk512 {

// Data bytes a response block may carry beyond three header bytes and two bytes per word asked;
// a longer block closes the port.
inline constexpr std::size_t kBlockSlack = 16;

struct Config {
  std::string mode = "serial";
  std::string serialPort;
  int baud = 0;              // 9600 when 0
  int dataBits = 0;          // 8 when 0
  std::string parity;        // one letter: "O" odd, "N" none, anything else (empty too) even
  int stopBits = 0;          // 2 selects two, anything else one
  base::Duration timeout{};  // of every awaited byte; 5 s when 0
};

// The line settings a Config opens the port with.
platform::SerialSettings SerialSettingsOf(const Config& c);

class Client final : public linkstream::LinkConn {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  // `words` data words of a data block from word `start`; the data as the partner sends it,
  // however many bytes that is.
  base::Result<Bytes> Fetch(const base::Context& ctx, std::uint8_t area, int db, int start,
                            int words);
  base::Status Send(const base::Context& ctx, std::uint8_t area, int db, int start, int words,
                    ByteView data);

 private:
  base::Result<std::unique_ptr<linkstream::Stream>> Open(const base::Context& ctx) override;
  // One telegram out and the response telegram back; a failure on the line closes the port.
  base::Result<Bytes> ExchangeLocked(const base::Context& ctx, const Bytes& telegram,
                                     std::size_t maxResponse);
  base::Status SendBlockLocked(const base::Context& ctx, const Bytes& telegram);
  base::Result<Bytes> RecvBlockLocked(const base::Context& ctx, std::size_t maxResponse);
  base::Result<std::uint8_t> AwaitByte(const base::Context& ctx);
  base::Status Put(const base::Context& ctx, ByteView bytes);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::rk512
