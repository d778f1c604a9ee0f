// A ROC client: one device over TCP or a serial line, one request and its answer at a time.
// Reads (opcode 180) and writes (181) parameters by TLP and logs on (17) first on each link when
// an operator is set. On a serial line the port is a shared line of the run's table (8N1 unless
// a parity is named), held over each whole exchange, so several units on one port never
// interleave; only an answer from the device's unit and group with the request's opcode (or
// 255) counts, others are passed over within the time-out. A wire failure (time-out, cut, bad
// CRC or length) drops the link; a device's refusal (255) and parameter errors keep it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
#include "protocols/roc/frames.hpp"

namespace tarveloquin::protocols::roc {

inline constexpr std::uint16_t kDefaultPort = 4000;

struct Config {
  std::string mode;  // "tcp" or "serial"; "serial" when serialPort is set, else "tcp"
  std::string host;
  std::uint16_t port = 0;  // 4000 when 0
  std::string serialPort;
  int baud = 0;                // 9600 when 0
  std::string parity;          // one letter: E or e even, O or o odd, anything else none
  std::int64_t unit = 0;       // the device's unit, 1-255; 1 when 0
  std::int64_t group = 0;      // the device's group, 0-255; 2 when 0
  std::uint8_t hostUnit = 0;   // this client's unit; 1 when 0
  std::uint8_t hostGroup = 0;  // this client's group
  bool plus = false;           // a ROC Plus unit: the same messages
  std::string op;              // the log-on operator; no log-on when empty
  std::string password;        // a number, sent as 16 bits; never shown
  base::Duration timeout{};    // the dial and one exchange; 5 s when 0
  // The table whose line a serial client takes; a table of its own when null.
  std::shared_ptr<linkstream::Lines> lines;
};

Config WithDefaults(Config c);

class Client final : public linkstream::StreamOrLine {
 public:
  explicit Client(Config config);

  // A unit outside 1-255 fails here: "roc: unit address 300 is not 1-255".
  base::Status Connect(const base::Context& ctx) override;

  // The parameters' values in request order (1-255 parameters).
  base::Result<std::vector<Value>> ReadParams(const base::Context& ctx,
                                              std::span<const Param> params);
  // Writes the parameters' values (1-255 parameters); nothing is sent when a value does not fit.
  base::Status WriteParams(const base::Context& ctx, std::span<const Param> params);

  const Config& Settings() const { return cfg_; }

 private:
  struct Defaulted {};
  Client(Defaulted /*unused*/, Config config);

  base::Status CheckUnit() const;
  // Logs on when an operator is set and this link has not, then runs one request.
  base::Result<Message> Request(const base::Context& ctx, std::uint8_t opcode, ByteView data);
  // One request and its answer on a held link; sets `hold.drop` on a wire failure.
  base::Result<Message> Transact(const base::Context& ctx, linkstream::LineHold& hold,
                                 std::uint8_t opcode, ByteView data);

  const Config cfg_;
  std::uint64_t loggedOnLink_ = 0;  // the link the log-on was made on; guarded by Lock()
};

}  // namespace tarveloquin::protocols::roc
