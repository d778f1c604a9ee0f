// The M-Bus master for one meter, over a serial line (8E1, a line of the run's table shared with
// the other meters on the port) or a TCP gateway. An exchange sends one frame and reads one
// reply, repeating up to `retries` times; with a primary address a reply that names another
// meter is passed over within the attempt's time. On TCP a failed attempt closes the connection
// and the next one dials anew; on a serial line the whole exchange, repeats included, holds the
// line, each attempt starts on flushed input, and a failed exchange gives this client's line back:
// the port stays open for the other meters, and the next exchange on it first waits for the line
// to go quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
#include "protocols/mbus/commission.hpp"
#include "protocols/mbus/frames.hpp"
#include "protocols/mbus/telegram.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::mbus {

struct Config {
  std::string mode;  // "serial" or "tcp"; "serial" when serialPort is set, else "tcp"
  std::string serialPort;
  int baud = 0;  // 2400 when 0
  std::string host;
  std::uint16_t port = 0;
  std::uint8_t address = 0;  // primary address 0-250; 1 when 0 and no secondary address
  // Empty, or 16 hex digits (id, manufacturer, version, medium) in wire order: the meter is
  // then selected and every frame goes to address FDh.
  std::string secondaryAddress;
  base::Duration timeout{};  // one attempt; 5 s when 0
  int retries = 0;           // repeats after the first attempt; 2 when 0
  // The table whose line a serial client takes; a table of its own when null.
  std::shared_ptr<linkstream::Lines> lines;
  // Times ReadRecent's age; the system clock when null.
  base::Clock* clock = nullptr;
  // The driver's log: a telegram that ends early is logged once with its cause. May be empty.
  std::function<void(std::string_view level, std::string_view message)> log;
};

Config WithDefaults(Config c);
base::Status Validate(const Config& c);

class Client : public linkstream::StreamOrLine {
 public:
  explicit Client(Config config);
  ~Client() override = default;

  // Opens the link; with a secondary address selects the meter, else resets the link (SND_NKE).
  base::Status Connect(const base::Context& ctx) override;
  void Close() override;
  // SND_NKE, which the meter must acknowledge; the next REQ_UD2 carries frame count bit 1.
  base::Status Initialise(const base::Context& ctx);
  // One REQ_UD2 (the frame count bit flipped once per call) and its decoded reply.
  base::Result<Telegram> ReadData(const base::Context& ctx);
  // The last telegram when it is younger than `maxAge`, else ReadData.
  base::Result<Telegram> ReadRecent(const base::Context& ctx, base::Duration maxAge);

  // Writes a new primary address (1-250) into the meter, which must acknowledge it with E5h;
  // this client then addresses the meter under it. Nothing is sent for an address out of range.
  base::Status SetPrimaryAddress(const base::Context& ctx, std::uint8_t address);
  // Probes every primary address from `first` to `last` (none above 250) with a REQ_UD2 of a
  // client of its own on this client's transport (up to three attempts of `probeTimeout` each),
  // and lists the addresses whose meter answered with a variable data telegram, ascending.
  // Runs beside this client's own exchanges; on a shared serial line each probe takes the line.
  base::Result<std::vector<std::uint8_t>> Scan(
      const base::Context& ctx, std::uint8_t first, std::uint8_t last, const ScanFound& found = {},
      base::Duration probeTimeout = std::chrono::seconds(1));

  // The settings as configured; their primary address stays the configured one (see Address).
  const Config& Settings() const { return cfg_; }
  // The primary address requests go to: the configured one, or the last one set.
  std::uint8_t Address();
  // The frame count bit of the last REQ_UD2 sent.
  bool Fcb();

 private:
  // A Config with its defaults applied once, so the link and the client share one lines table.
  struct Defaulted {
    Config c;
  };
  explicit Client(Defaulted d);

  base::Status InitialiseLocked(const base::Context& ctx);
  base::Status SelectLocked(const base::Context& ctx);
  // Sends `frame` and reads one reply, with the repeats.
  base::Result<Frame> Exchange(const base::Context& ctx, const Bytes& frame);
  // One attempt on a held stream; sets hold.drop on a wire failure.
  base::Result<Frame> Attempt(const base::Context& ctx, linkstream::LineHold& hold,
                              const Bytes& frame);
  // The link closed under us (a failed exchange): the selection and the recent telegram go.
  void LinkLost();
  std::uint8_t Target() const;

  const Config cfg_;
  base::Clock& clock_;
  // Held over a whole operation, repeats included; the link's own lock is taken inside it.
  sources::ExchangeLock op_;
  std::uint8_t address_;                 // guarded by op_; cfg_'s, or the last one set
  bool fcb_ = false;                     // guarded by op_
  bool selected_ = false;                // guarded by op_
  Telegram last_;                        // guarded by op_
  std::optional<base::Instant> lastAt_;  // guarded by op_
};

// One frame off the reader: the start byte tells its length; no start byte is hunted for.
base::Result<Frame> ReadFrame(const base::Context& ctx, linkstream::Reader& rd);

}  // namespace tarveloquin::protocols::mbus
