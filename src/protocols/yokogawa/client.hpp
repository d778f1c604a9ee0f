// The client of one recorder over TCP or a serial line: the current data of a channel range, one
// read-data command per call. On a serial line with a station number the station is opened after
// connecting and closed before disconnecting. A send or receive failure drops the connection; an
// error reply or a malformed data line keeps it. One lock serialises every operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/link_conn.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/yokogawa/frames.hpp"

namespace tarveloquin::protocols::yokogawa {

inline constexpr std::uint16_t kDefaultPort = 34260;

struct Config {
  std::string mode;  // "tcp" or "serial"
  std::string host;
  std::uint16_t port = 0;  // 34260 when 0
  std::string serialPort;
  int baud = 0;              // 9600 when 0
  int station = 0;           // opened on a serial line when above 0
  base::Duration timeout{};  // the connect and each exchange; 5 s when 0
};

Config WithDefaults(Config c);

class Client final : public linkstream::LinkConn {
 public:
  explicit Client(Config config) : LinkConn("yokogawa"), cfg_(WithDefaults(std::move(config))) {}
  ~Client() override { Close(); }

  // Connects and, on a serial line with a station, opens the station.
  base::Status Connect(const base::Context& ctx) override;
  // Closes the station first (its answer is not awaited).
  void Close() override;

  // The current data of channels first to last, in the order of the reply.
  base::Result<Data> ReadChannels(const base::Context& ctx, int first, int last);

 private:
  base::Result<std::unique_ptr<linkstream::Stream>> Open(const base::Context& ctx) override;
  bool OpensStation() const { return cfg_.mode == "serial" && cfg_.station > 0; }
  base::Status ConnectAndOpenLocked(const base::Context& ctx);
  base::Result<std::string> ReadLine(const base::Context& ctx);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::yokogawa
