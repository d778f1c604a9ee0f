// A small DNP3 master over TCP or a serial line: one READ (or operate) per call, unconfirmed user
// data from the master's link address to one outstation. Only frames of that outstation to the
// master count; a response must carry the request's sequence number, and an unsolicited one is
// passed over (and confirmed when it asks). On a serial line the port is a shared line of the
// run's table, held over each whole request, so several outstations on one port never
// interleave. A wire failure (cut, bad frame, a response past 4096 octets, a response that stops
// part way) drops the connection; a response the master cannot use keeps it. On TCP a request
// left without one byte of answer keeps the link (its late answer is passed over by its
// sequence number), a second in a row drops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/dnp3/frames.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/linkstream/stream_or_line.hpp"

namespace tarveloquin::protocols::dnp3 {

inline constexpr std::uint16_t kDefaultPort = 20000;

struct Config {
  std::string mode;  // "tcp" or "serial"; "serial" when serialPort is set, else "tcp"
  std::string host;
  std::uint16_t port = 0;  // 20000 when 0
  std::string serialPort;
  int baud = 0;              // 9600 when 0
  std::string parity;        // one letter: E or e even, O or o odd, anything else none
  int master = 0;            // 1 when 0
  int outstation = 0;        // 10 when 0
  base::Duration timeout{};  // one request, its response included; 5 s when 0
  // The table whose line a serial client takes; a table of its own when null.
  std::shared_ptr<linkstream::Lines> lines;
};

Config WithDefaults(Config c);

class Client final : public linkstream::StreamOrLine {
 public:
  explicit Client(Config config);

  // One READ of the points start to stop of an object (variation 0: the outstation's choice).
  base::Result<Response> Read(const base::Context& ctx, int group, int variation, int start,
                              int stop);
  // A READ of class data, class 0 to 3.
  base::Result<Response> IntegrityPoll(const base::Context& ctx, int dataClass);
  // DIRECT OPERATE of one control relay output block (latch on or off).
  base::Result<Response> OperateBinary(const base::Context& ctx, int index, bool on);
  // DIRECT OPERATE of one analog output block.
  base::Result<Response> OperateAnalog(const base::Context& ctx, int index, double value,
                                       bool asFloat);

  // The link layer's request of the link status, answered by the outstation's data link itself
  // (no point, no application layer).
  base::Status LinkStatus(const base::Context& ctx);

  // The sequence number of the next request (0 to 15).
  std::uint8_t Sequence();
  const Config& Settings() const { return cfg_; }

 private:
  struct Defaulted {};
  Client(Defaulted /*unused*/, Config config);
  // Connects, sends the fragment `build` makes for the current sequence number and gathers the
  // response, all within the time-out.
  base::Result<Response> Request(const base::Context& ctx,
                                 const std::function<Bytes(std::uint8_t seq)>& build);
  // One request's exchange on a held stream; `drop` tells the caller to close it.
  base::Result<Response> Exchange(const base::Context& ctx, linkstream::Stream& s,
                                  linkstream::Reader& rd, ByteView fragment, bool& drop);
  // The next response fragment of the outstation to the master.
  base::Result<Bytes> Reassemble(const base::Context& ctx, linkstream::Reader& rd, bool& drop);

  const Config cfg_;
  std::uint8_t seq_ = 0;  // guarded by Lock()
  // The link whose last request the outstation left without one byte of answer; 0 when it
  // answered since.
  std::uint64_t silentOn_ = 0;  // guarded by Lock()
};

}  // namespace tarveloquin::protocols::dnp3
