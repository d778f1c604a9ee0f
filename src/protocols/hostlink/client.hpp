// The Host Link client of one controller on a serial line or behind a serial-to-Ethernet gateway:
// word reads and writes of the C-mode memory areas, one frame each way. One lock serialises every
// operation; the lock wait and every exchange end by the caller's deadline. On a serial line the
// port is a shared line of the run's table, held over each exchange, so units on one port never
// interleave. A reply counts only when its unit and header code are the request's (and a read's
// word count the one asked for). A time-out, a cut or a reply to another request drops the link
// (on a serial line: the line is settled before its next frame and this client gives it back);
// a garbled reply leaves the link up but the line is settled all the same; a refusal (an end code)
// is a normal answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/hostlink/address.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/linkstream/stream_or_line.hpp"

namespace tarveloquin::protocols::hostlink {

inline constexpr int kMaxUnit = 99;

struct Config {
  std::string mode;  // "serial" or "tcp"; empty: "serial" when serialPort is set, else "tcp"
  std::string serialPort;
  int baud = 0;        // 9600 when 0
  std::string parity;  // one letter: "N" none, "O" odd, anything else even
  std::string host;
  std::uint16_t port = 0;
  std::int64_t node = 0;     // the unit number, 0-99
  base::Duration timeout{};  // 5 s when 0
  // The table whose line a serial client takes; a table of its own when null.
  std::shared_ptr<linkstream::Lines> lines;
};

Config WithDefaults(Config c);

class Client final : public linkstream::StreamOrLine {
 public:
  explicit Client(Config config);

  // The unit number and the mode are checked first.
  base::Status Connect(const base::Context& ctx) override;

  base::Result<std::vector<std::uint16_t>> ReadWords(const base::Context& ctx, const Address& a,
                                                     int count);
  base::Status WriteWords(const base::Context& ctx, const Address& a,
                          const std::vector<std::uint16_t>& words);

 private:
  struct Defaulted {};
  Client(Defaulted /*unused*/, Config config);

  base::Status CheckSettings() const;
  // Sends the frame on a held link and reads the one reply line that answers it (unit and header
  // code); sets hold.drop when the link is out of step.
  base::Result<std::string> Rpc(const base::Context& ctx, linkstream::LineHold& hold,
                                const std::string& frame);
  // One exchange of `frame` whose reply `parse` reads; a reply that does not parse, other than a
  // refusal, leaves the line to settle before its next frame.
  template <typename T, typename Parse>
  base::Result<T> Exchange(const base::Context& ctx, const std::string& frame, Parse parse);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::hostlink
