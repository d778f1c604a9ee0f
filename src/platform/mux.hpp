// The stream multiplexer of the hub tunnel, in the server role: many byte streams over one byte
// connection, opened by the peer (the client, odd stream ids), each with flow control of its
// own. The framing is in mux_frame.hpp.
//
// Tasks: one receiving task (reads every frame, answers pings, ends the session on a protocol
// error), one sending task (writes the queued frames, one connection write at a time) and one
// timer task (keep-alive and the reset of half-closed streams) per session. No connection I/O is
// done under the session's lock, and nothing is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/byte_conn.hpp"
#include "platform/mux_frame.hpp"

namespace tarveloquin::platform {

// A stream that the peer reset, or that the session reset (its half-close ran out).
inline constexpr base::ErrorKind kMuxStreamReset{"stream reset"};

struct MuxSettings {
  // Streams opened by the peer and not yet accepted; one more is refused with RST.
  std::size_t acceptBacklog = 256;
  // A ping every keepAliveInterval; an answer must come within keepAliveTimeout, else the
  // session ends.
  bool enableKeepAlive = true;
  base::Duration keepAliveInterval = std::chrono::seconds(20);
  base::Duration keepAliveTimeout = std::chrono::seconds(20);
  // Each write on the connection must finish within this time, else the session ends.
  base::Duration connectionWriteTimeout = std::chrono::seconds(20);
  // A stream's window in each direction, at the start and at most.
  std::uint32_t maxStreamWindow = 262144;
  // A stream we finished sending on is reset when the peer has not finished within this time.
  base::Duration streamCloseTimeout = std::chrono::minutes(5);
  // The keep-alive and the half-close time-out run on this clock (SystemClock when null).
  base::Clock* clock = nullptr;
};

struct MuxCore;
struct MuxStreamState;

// One stream: a byte connection (see byte_conn.hpp) with a half-close. Read, Write, CloseWrite,
// Close and Reset may be called from any task; one reader and one writer may work at once, with
// contexts of their own. A blocked Read or Write wakes when the stream is reset, the peer
// finishes (Read: end of stream once the data is read) or the session ends.
class MuxStream final : public ByteConn {
 public:
  MuxStream(std::shared_ptr<MuxCore> core, std::shared_ptr<MuxStreamState> state);
  ~MuxStream() override;  // Close
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;

  std::uint32_t Id() const;

  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                 base::SteadyTime deadline) override;
  // Waits for the peer's window where it is spent; returns once every byte is queued for the
  // connection.
  base::Status Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                     base::SteadyTime deadline) override;
  // Sends FIN: nothing more will be written; reading goes on until the peer finishes.
  base::Status CloseWrite();
  // Sends FIN unless sent, and drops what arrives from now on (credited back to the peer). Safe
  // while a Read or Write waits on another task (they fail), and twice.
  void Close() override;
  // Sends RST: both directions end at once.
  void Reset();

 private:
  std::shared_ptr<MuxCore> core_;
  std::shared_ptr<MuxStreamState> state_;
};

class MuxSession {
 public:
  // Starts a session in the server role over `conn`, which it owns from now on.
  static base::Result<std::unique_ptr<MuxSession>> Server(std::unique_ptr<ByteConn> conn,
                                                          MuxSettings settings = {});
  ~MuxSession();  // Close
  MuxSession(const MuxSession&) = delete;
  MuxSession& operator=(const MuxSession&) = delete;

  // The next stream the peer opened, answered with ACK. Fails when ctx stops or the session
  // has ended (with the reason it ended).
  base::Result<std::unique_ptr<MuxStream>> Accept(const base::Context& ctx);
  // Pings the peer and waits for the answer: the round trip on the session's clock.
  base::Result<base::Duration> Ping(const base::Context& ctx);
  // Waits until the session ends or ctx stops; true once it has ended.
  bool Wait(const base::Context& ctx) const;
  // Why the session ended; nothing while it runs. Closing it gives "the stream multiplexer
  // session was closed".
  std::optional<base::Error> Err() const;
  // The reason of the last go away the peer sent (0 changes nothing; 1 and 2 end the session).
  std::optional<std::uint32_t> PeerGoAway() const;
  // Streams known to the session (waiting, open or half-closed).
  std::size_t NumStreams() const;

  // Ends the session: every stream fails, the connection is closed once its tasks have ended.
  // May be called twice, from any task but the session's own.
  void Close();

 private:
  explicit MuxSession(std::shared_ptr<MuxCore> core) : core_(std::move(core)) {}
  std::shared_ptr<MuxCore> core_;
};

}  // namespace tarveloquin::platform
