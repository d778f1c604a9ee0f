// The RK512 client of one partner on a serial line: each FETCH or SEND telegram goes out in one
// 3964R block (STX answered by DLE, the block answered by DLE) and the partner's response comes
// back in the next (its STX answered by DLE, its block by DLE, or by NAK when the block check
// fails). The client always opens the exchange and never repeats anything: a NAK, an unexpected
// byte, a bad block, a silent span of the time-out or a FETCH response whose data is not two
// bytes a word asked (an answer to another request) ends the request and gives the link up; a
// short response or a PLC error keeps it. The port is a line of the run's table, held over each
// exchange: 3964R is point to point, so devices on one port are views of the one partner and take
// turns, and a device with other line settings is refused by name. After a failed exchange the
// partner's late response is taken and dropped before the next STX (DrainPartner), so it never
// answers the next request; what is pending on the line is dropped before each STX.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/serial.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
#include "protocols/rk512/frames.hpp"

namespace tarveloquin::protocols::rk512 {

// Data bytes a response block may carry beyond three header bytes and two bytes per word asked;
// a longer block closes the port.
inline constexpr std::size_t kBlockSlack = 16;

// How long a 3964R partner of low priority waits for the DLE to its STX before it gives up.
inline constexpr base::Duration kPartnerAckDelay = std::chrono::seconds(2);

struct Config {
  std::string mode = "serial";
  std::string serialPort;
  int baud = 0;              // 9600 when 0
  int dataBits = 0;          // 8 when 0
  std::string parity;        // one letter: "O" odd, "N" none, anything else (empty too) even
  int stopBits = 0;          // 2 selects two, anything else one
  base::Duration timeout{};  // of every awaited byte; 5 s when 0
  // The table whose line the client takes; a table of its own when null.
  std::shared_ptr<linkstream::Lines> lines;
};

// The line settings a Config opens the port with.
platform::SerialSettings SerialSettingsOf(const Config& c);

class Client final : public linkstream::StreamOrLine {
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
  // A connect that cannot take or open the port reads "rk512: connecting: rk512: opening serial
  // port <port>: <cause>" (another device holding the port with other settings included).
  base::Error OpeningFailed(base::Error cause) const override;
  // One telegram out and the response telegram back on the held line; a failure on the line
  // gives the link up (`hold.drop`).
  // A response without an error must carry `dataBytes` data bytes, when set.
  base::Result<Bytes> Exchange(const base::Context& ctx, const Bytes& telegram,
                               std::size_t maxResponse, std::optional<std::size_t> dataBytes);
  // Before the exchange after a failed one: a late response of the partner (its STX) is answered
  // with DLE, its block taken and dropped, until the line has been quiet past the partner's
  // acknowledgement delay (then the line is in step again; a line that chatters past 4096 bytes
  // is left to the line's own settle).
  void DrainPartner(const base::Context& ctx, linkstream::LineHold& hold);
  base::Status SendBlock(const base::Context& ctx, linkstream::LineHold& hold,
                         const Bytes& telegram);
  base::Result<Bytes> RecvBlock(const base::Context& ctx, linkstream::LineHold& hold,
                                std::size_t maxResponse);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::rk512
