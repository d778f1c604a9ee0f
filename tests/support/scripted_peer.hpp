// A scripted TCP peer on 127.0.0.1 and a free port for the controller clients' tests: each
// accepted connection runs the test's script on its own thread, which reads what the client sent
// and answers the way a misbehaving device does: whole, split into pieces, a byte at a time
// (trickle), not at all (silence), or cut off part way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "platform/tcp.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::testing {

using PeerBytes = std::vector<std::uint8_t>;

// One accepted connection, handed to the script. Every call fails quietly (returns false or
// empty) once the connection or the peer has ended, so a script needs no error handling.
class PeerSession {
 public:
  // `idle`, when set, caps every read's wait: a script whose read of the next request times
  // out ends the connection, as a device's idle timer does.
  PeerSession(platform::TcpConn conn, const base::Context& ctx,
              std::chrono::milliseconds idle = std::chrono::milliseconds::zero())
      : conn_(std::move(conn)), ctx_(ctx), idle_(idle) {}

  // Reads exactly n bytes, waiting up to `wait`.
  std::optional<PeerBytes> Read(std::size_t n,
                                std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Reads one TPKT (4-byte header with its length in bytes 2-3) and returns it whole.
  std::optional<PeerBytes> ReadTpkt(std::chrono::milliseconds wait = std::chrono::seconds(5));
  bool Send(std::span<const std::uint8_t> bytes);
  // Sends the bytes in `pieces` writes with `gap` between them.
  bool SendSplit(std::span<const std::uint8_t> bytes, int pieces, std::chrono::milliseconds gap);
  // Sends one byte every `gap`.
  bool Trickle(std::span<const std::uint8_t> bytes, std::chrono::milliseconds gap);
  // Says nothing for `d` (cut short when the peer stops).
  void Silence(std::chrono::milliseconds d);
  // Sends the first `keep` bytes, then closes the connection.
  void SendCut(std::span<const std::uint8_t> bytes, std::size_t keep);
  void Close() { conn_.Close(); }

 private:
  platform::TcpConn conn_;
  base::Context ctx_;
  std::chrono::milliseconds idle_;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerSession&)>;

  // Listens at once; `script` runs for every connection, one connection at a time.
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();  // stops the peer and waits for its thread
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // From the next connection on, a connection that carries nothing for `idle` is ended (zero:
  // never), as by an idle timer of the device or a firewall.
  void EndWhenIdle(std::chrono::milliseconds idle) { idleMs_.store(idle.count()); }

 private:
  void Run();

  Script script_;
  std::atomic<std::int64_t> idleMs_{0};
  base::CancelSource stop_;
  platform::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The same for datagram protocols: every datagram received on 127.0.0.1 and a free port is handed
// to the script, whose answers go back to its sender after `delay` each: none is silence, two are a
// duplicate or a stray reply ahead of the right one.
class ScriptedUdpPeer {
 public:
  using Script = std::function<std::vector<PeerBytes>(const PeerBytes& request)>;

  explicit ScriptedUdpPeer(Script script,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~ScriptedUdpPeer();
  ScriptedUdpPeer(const ScriptedUdpPeer&) = delete;
  ScriptedUdpPeer& operator=(const ScriptedUdpPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  int Received() const { return received_.load(); }

 private:
  void Run();

  Script script_;
  std::chrono::milliseconds delay_;
  base::CancelSource stop_;
  platform::UdpSocket socket_;
  std::uint16_t port_ = 0;
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace tarveloquin::testing
