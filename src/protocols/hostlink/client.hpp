// The Host Link client of one controller on a serial line or behind a serial-to-Ethernet gateway:
// word reads and writes of the C-mode memory areas, one frame each way. One lock serialises every
// operation; the lock wait and every exchange end by the caller's deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/hostlink/address.hpp"
#include "protocols/linkstream/link_conn.hpp"
#include "protocols/linkstream/linkstream.hpp"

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
};

Config WithDefaults(Config c);

class Client final : public linkstream::LinkConn {
 public:
  explicit Client(Config config) : LinkConn("hostlink"), cfg_(WithDefaults(std::move(config))) {}
  ~Client() override { Close(); }

  base::Result<std::vector<std::uint16_t>> ReadWords(const base::Context& ctx, const Address& a,
                                                     int count);
  base::Status WriteWords(const base::Context& ctx, const Address& a,
                          const std::vector<std::uint16_t>& words);

 private:
  base::Result<std::unique_ptr<linkstream::Stream>> Open(const base::Context& ctx) override;
  // Sends the frame and reads the one reply line that answers it (unit and header code).
  base::Result<std::string> RpcLocked(const base::Context& ctx, const std::string& frame);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::hostlink
