// The HART-IP client of one field device: one TCP connection to a HART-IP server (a HART-IP
// device, a WirelessHART gateway or a multiplexer), a session opened with session initiate and
// kept alive while it is idle, and HART frames carried as token-passing PDUs with one reconnect
// and resend. One lock serialises every exchange, the keep-alive's included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "platform/tcp.hpp"
#include "protocols/hartip/commands.hpp"
#include "protocols/hartip/frames.hpp"
#include "sources/driver.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::hartip {

inline constexpr std::uint16_t kDefaultPort = 5094;

// Returned, as this very kind, when the server answers a PDU with an empty body.
inline constexpr base::ErrorKind kNoAnswer{"hart: the device did not answer"};
// An exchange answered by the server's error message (or NAK) in place of an answer: the server
// read the request and refused it, and the stream stays in step.
inline constexpr base::ErrorKind kServerError{"hartip: the server answered an error"};

struct Config {
  std::string host;
  std::uint16_t port = 0;       // 5094 when 0
  std::optional<bool> primary;  // absent: primary master
  std::uint8_t pollingAddress = 0;
  std::string address;          // "TTTT-IIIIII" or empty
  base::Duration timeout{};     // connect and exchange limit; 5 s when 0
  base::Duration inactivity{};  // offered at session initiate; 60 s when 0
};

// The config with its defaults applied.
Config WithDefaults(Config c);

// What an exchange brought back.
struct Answer {
  Header header;
  Bytes body;
};

class Client final : public sources::Conn {
 public:
  explicit Client(Config config, base::Clock& clock = base::SystemClock());
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Connect(const base::Context& ctx) override;
  // Sends a session close and waits at most the time-out for its answer, then closes.
  void Close() override;
  bool Connected() override;
  // A connection is held and the last PDU came back with a HART reply.
  bool Holding();

  // One HART frame out and the decoded reply frame back. An exchange failure closes the session
  // and is retried once on a new connection and session.
  base::Result<Frame> Request(const base::Context& ctx, const Frame& frame);

  // HART commands. Each gives the reply's status bytes through `status` when asked; a status that
  // is an error (a communication error, a response code other than 0 and 8) is the error.
  // Any command by long frame to the device's unique address, learned first by command 0 when
  // the client was made without one: the reply data after the status bytes.
  base::Result<Bytes> Command(const base::Context& ctx, std::uint8_t command, ByteView data,
                              Status* status = nullptr);
  // Command 0 by polling address: the identity, whose long address later commands go to.
  base::Result<Identity> Identify(const base::Context& ctx);
  // The identity learned last, or Identify when there is none.
  base::Result<Identity> KnownIdentity(const base::Context& ctx);
  // Checks that the field device answers; on failure the client is closed.
  base::Status Reach(const base::Context& ctx);
  base::Result<Variable> ReadPV(const base::Context& ctx, Status* status = nullptr);
  base::Result<CurrentPercent> ReadCurrentPercent(const base::Context& ctx,
                                                  Status* status = nullptr);
  base::Result<Dynamic> ReadDynamic(const base::Context& ctx, Status* status = nullptr);
  // 1 to 8 device variable codes.
  base::Result<std::vector<Variable>> ReadDeviceVariables(const base::Context& ctx, ByteView codes,
                                                          Status* status = nullptr);
  base::Result<std::string> ReadMessage(const base::Context& ctx, Status* status = nullptr);
  base::Result<TagDescDate> ReadTagDescDate(const base::Context& ctx, Status* status = nullptr);
  base::Result<std::string> ReadLongTag(const base::Context& ctx, Status* status = nullptr);
  base::Result<Bytes> ReadAdditionalStatus(const base::Context& ctx, Status* status = nullptr);
  // The writes refuse a text the device cannot hold whole (CheckText) before sending anything.
  base::Status WriteMessage(const base::Context& ctx, std::string_view text,
                            Status* status = nullptr);
  base::Status WriteTagDescDate(const base::Context& ctx, const TagDescDate& t,
                                Status* status = nullptr);
  base::Status WriteLongTag(const base::Context& ctx, std::string_view text,
                            Status* status = nullptr);
  base::Status WriteDeviceVariable(const base::Context& ctx, std::uint8_t code, std::uint8_t units,
                                   float value, Status* status = nullptr);
  // Replaces the tag or the descriptor (`field`), keeping the other text and the date: command 13
  // then command 18, both under the device's text-write lock, so a concurrent write of the other
  // text is never lost.
  base::Status ReplaceTagText(const base::Context& ctx, TextField field, std::string_view text);

  const Config& Settings() const { return cfg_; }
  // The inactivity timer in force (granted by the server or offered).
  base::Duration Inactivity();
  // The keep-alive period of the inactivity timer: a third of it, at least 1 s.
  static base::Duration KeepAlivePeriod(base::Duration inactivity);
  // The next message numbered follows `seq` (for tests of the wrap after 65535).
  void SetSequenceForTest(std::uint16_t seq);

 private:
  base::Result<Frame> RequestLocked(const base::Context& ctx, const Frame& frame);
  base::Status ConnectLocked(const base::Context& ctx);
  // Ends the connection; the keep-alive task is stopped by CloseLocked only, since a failed
  // keep-alive drops the connection from within the task.
  void DropLocked();
  void CloseLocked();
  base::Result<Answer> ExchangeLocked(const base::Context& ctx, std::uint8_t id, ByteView body);
  // Reads exactly out.size() bytes through the read buffer.
  base::Status ReadFullLocked(const base::Context& ctx, std::span<std::uint8_t> out,
                              base::SteadyTime deadline);
  void KeepAlive(const base::Context& ctx, std::uint64_t session, base::Duration period);
  base::Result<Identity> IdentifyLocked(const base::Context& ctx);
  bool Primary() const { return cfg_.primary.value_or(true); }

  const Config cfg_;
  base::Clock& clock_;
  sources::ExchangeLock mu_;
  // Guarded by mu_:
  platform::TcpConn conn_;
  Bytes buf_;  // read ahead, from bufPos_
  std::size_t bufPos_ = 0;
  std::uint16_t seq_ = 0;
  base::Duration inactivity_;
  base::Instant lastIO_{};
  bool answering_ = false;
  std::uint64_t session_ = 0;  // numbers the sessions, so a keep-alive knows it was replaced
  std::unique_ptr<base::Task> keepAlive_;
  // The address long frames go to; learned by identification when the config has none.
  Address addr_;
  std::optional<Identity> identity_;  // the last command 0 answer; outlives a session
  // Held across the read and the write of a tag or descriptor change.
  sources::ExchangeLock textMu_;
};

}  // namespace tarveloquin::protocols::hartip
