// The client of one recorder over TCP or a serial line: the current data of a channel range, one
// read-data command per call. On a serial line with a station number the station is opened after
// connecting and closed before disconnecting. The serial port is a shared line of the run's
// table, held over each exchange, so recorders on one port never interleave; as only the
// recorder whose station is open answers, and opening one station closes the others, a client
// opens its station again before a read when another was opened on the line since. A send or
// receive failure drops the connection (a serial line is settled before its next frame); an
// error reply or a malformed data line keeps it (a garbled one settles the line all the same).
// Only channels of the range asked for are taken from a reply. One lock serialises every
// operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
#include "protocols/yokogawa/frames.hpp"

namespace tarveloquin::protocols::yokogawa {

inline constexpr std::uint16_t kDefaultPort = 34260;

// Which station each serial line has open, as the clients on the lines last left it: shared by
// the clients of one driver, and read or changed only by a client that holds the line.
class OpenStations {
 public:
  // The station open on `port`; 0 when none is known.
  int Of(std::string_view port);
  // Notes `station` as the one open on `port` (0: none known).
  void Set(std::string_view port, int station);

 private:
  std::mutex mu_;
  std::map<std::string, int, std::less<>> open_;  // guarded by mu_
};

struct Config {
  std::string mode;  // "tcp" or "serial"
  std::string host;
  std::uint16_t port = 0;  // 34260 when 0
  std::string serialPort;
  int baud = 0;              // 9600 when 0
  int station = 0;           // opened on a serial line when above 0
  base::Duration timeout{};  // the connect and each exchange; 5 s when 0
  // The table whose line a serial client takes; a table of its own when null.
  std::shared_ptr<linkstream::Lines> lines;
  // The stations the lines have open; a table of its own when null.
  std::shared_ptr<OpenStations> stations;
};

Config WithDefaults(Config c);

class Client final : public linkstream::StreamOrLine {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  // Connects and, on a serial line with a station, opens the station.
  base::Status Connect(const base::Context& ctx) override;
  // Closes the station first (its answer is not awaited), unless another station is open on the
  // line by now.
  void Close() override;

  // The current data of channels first to last, in the order of the reply.
  base::Result<Data> ReadChannels(const base::Context& ctx, int first, int last);

 private:
  struct Defaulted {};
  Client(Defaulted /*unused*/, Config config);

  bool OpensStation() const { return cfg_.mode == "serial" && cfg_.station > 0; }
  base::Status ConnectAndOpen(const base::Context& ctx);
  // The open command and its answer on a held line; notes the station as the line's open one.
  // Sets hold.drop on a send or receive failure.
  base::Status OpenStation(const base::Context& ctx, linkstream::LineHold& hold);
  // The read-data command and its reply on a held line.
  base::Result<Data> ReadBlock(const base::Context& ctx, linkstream::LineHold& hold, int first,
                               int last);
  base::Result<std::string> ReadLine(const base::Context& ctx, linkstream::Reader& rd);

  const Config cfg_;
  // Held over Connect, ReadChannels and Close; the link's own lock is taken inside it for each
  // exchange.
  sources::ExchangeLock op_;
};

}  // namespace tarveloquin::protocols::yokogawa
