// Modbus TCP serving, shared by the converter and the Modbus server destination: masters are
// admitted up to a limit, each is served on a task of its own, one request at a time (a 7-byte
// MBAP header, then its PDU), and a master that sends no whole request within the idle limit, or
// whose header is not Modbus, is disconnected without an answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"
#include "platform/tcp.hpp"
#include "protocols/modbus/frames.hpp"

namespace tarveloquin::protocols::modbus {

// One request as a master framed it: transaction id, unit id and PDU (at least one byte).
struct MbapRequest {
  std::uint16_t transaction = 0;
  std::uint8_t unit = 0;
  Bytes pdu;
};

// Reads exactly buf.size() bytes, or fails.
using ReadFullFn = std::function<base::Status(std::span<std::uint8_t> buf)>;

// Reads one request from a stream: the 7-byte header (protocol id 0, length field 2 to 254),
// then length - 1 bytes of PDU.
base::Result<MbapRequest> ReadMBAP(const ReadFullFn& read);
// Parses one datagram; bytes beyond the frame's length are ignored.
base::Result<MbapRequest> ParseMBAP(ByteView datagram);

struct MbapServerOptions {
  std::int64_t maxClients = 8;  // below 1 counts as 8
  base::Duration idleLimit = std::chrono::seconds(300);
  base::Duration writeLimit = std::chrono::seconds(10);
  base::Clock* clock = nullptr;  // the idle limit runs on it; the system clock when absent
  diag::LogFn logf;              // where a master task's stray failure is reported
  std::string taskName = "modbus tcp master";
};

// Answers one request on the master's task: the answer PDU, or nothing when the master hears
// nothing. Called from several masters' tasks at once.
using MbapHandler =
    std::function<std::optional<Bytes>(const base::Context& ctx, std::uint8_t unit, ByteView pdu)>;
// Told on the accepting task, with no lock held, that a master beyond the limit was disconnected.
using MbapRefusedFn = std::function<void(std::int64_t maxClients)>;

class MbapServer {
 public:
  MbapServer(MbapServerOptions options, MbapHandler handler, MbapRefusedFn refused = {});
  ~MbapServer();  // ends the masters
  MbapServer(const MbapServer&) = delete;
  MbapServer& operator=(const MbapServer&) = delete;

  // Accepts masters on `listener` until `ctx` stops (success) or accepting fails (that error).
  // The masters' tasks run under `ctx` and outlive the return: EndMasters ends them. One Serve
  // at a time.
  base::Status Serve(const base::Context& ctx, platform::TcpListener& listener);
  // Ends every master's task and connection and waits for them; at once also for idle masters.
  // Harmless twice, and from another task than Serve's.
  void EndMasters();
  // The masters connected now.
  int Clients() const;

 private:
  struct Master {
    platform::TcpConn conn;
    std::atomic<bool> done{false};
    std::optional<base::Task> task;
  };
  void ServeMaster(const base::Context& ctx, platform::TcpConn& conn, base::Instant accepted);
  // Reads exactly buf.size() bytes; fails when the connection breaks, the context stops or the
  // master has been silent for the idle limit since `since`.
  base::Status ReadFull(const base::Context& ctx, platform::TcpConn& conn,
                        std::span<std::uint8_t> buf, base::Instant since);

  // Set at construction.
  const MbapServerOptions options_;
  const MbapHandler handler_;
  const MbapRefusedFn refused_;
  base::Clock& clock_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  int clients_ = 0;
  std::list<std::unique_ptr<Master>> masters_;
};

}  // namespace tarveloquin::protocols::modbus
