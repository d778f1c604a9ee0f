// One broker connection over plain TCP or TLS, on libmosquitto: the client's link for "tcp",
// "mqtt", "ssl" and "mqtts" addresses (WebSocket addresses stay on Paho, which speaks them).
//
// A link is one connection attempt and, when it succeeds, that connection: it is never
// reconnected; the client makes a new link for the next connection, so nothing the library had
// not yet written on a lost connection goes out ahead of what the caller sends again. Connect
// drives the library on the caller's thread until the broker answers (so a refused connection and
// the time-out are the caller's at once); then a thread of the link's own reads and writes until
// the connection ends or the link goes, waiting with poll (any descriptor number) at most 100 ms
// at a time, so the link's end never waits on the network. Publications from other threads are
// queued in the library and the thread woken once per batch; their completions (written for QoS
// 0, acknowledged for QoS 1 and 2) are counted by message identifier.
//
// A host name is looked up by the link itself, and its addresses dialled in turn, each with a fair
// share of the time-out: one that refuses, is unreachable or stays silent through its share
// hands over to the next; one that takes the TCP connection is the broker, whatever follows.
// The attempt fails with the first address's error. The name, not the address dialled, is the
// one the broker's certificate must carry and the one TLS names to the broker (SNI).
//
// TLS material is given as PEM text and read into an OpenSSL context in memory: nothing is
// written to disk. The broker's certificate is checked against the CA (the system's store when
// none is given) and against the host of the address, unless the check is turned off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/mqtt/client.hpp"

struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;
struct x509_store_ctx_st;
struct ssl_st;

namespace tarveloquin::platform {
class Resolver;
}  // namespace tarveloquin::platform

namespace tarveloquin::protocols::mqtt {

// True for the addresses a MosquittoLink serves.
bool MosquittoServes(std::string_view serverUri);

class MosquittoLink {
 public:
  struct Events {
    // The connection ended without the client asking (only after Connect succeeded).
    std::function<void(const std::string& cause)> lost;
    std::function<void(const IncomingMessage&)> message;
  };

  // Fails on an address or TLS material the link cannot use.
  static base::Result<std::shared_ptr<MosquittoLink>> Make(const ClientOptions& options,
                                                           Events events);
  ~MosquittoLink();
  MosquittoLink(const MosquittoLink&) = delete;
  MosquittoLink& operator=(const MosquittoLink&) = delete;

  // Connects and waits for the broker's answer, at most `timeout` or until `ctx` ends ("timed out
  // connecting"). Once only.
  base::Status Connect(const base::Context& ctx, base::Duration timeout);
  // Connect was called: the link is spent for another attempt.
  bool Used() const { return used_.load(); }
  bool Connected() const;

  base::Status Publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                       base::Duration timeout);
  // As Client::PublishRun; `window` is the most QoS 1 and 2 publications on their way (0: the
  // whole run).
  RunOutcome PublishRun(const base::Context& ctx, std::span<const Publication> run, int qos,
                        bool retain, base::Duration timeout, std::size_t window);
  void PublishNoWait(std::string_view topic, std::string_view payload, int qos, bool retain);
  base::Status Subscribe(std::string_view filter, int qos, base::Duration timeout);
  // Sends DISCONNECT and waits up to `grace` for it to be written.
  void Disconnect(base::Duration grace);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  MosquittoLink(Events events, std::string host, int port, int keepAlive,
                const platform::Resolver& resolver);
  static void OnConnect(struct mosquitto*, void* self, int rc);
  static void OnDisconnect(struct mosquitto*, void* self, int rc);
  static void OnPublish(struct mosquitto*, void* self, int mid);
  static void OnSubscribe(struct mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m);
  static void OnLog(struct mosquitto*, void* self, int level, const char* text);
  // OpenSSL's check of the broker's certificate: keeps why it failed.
  static int OnVerify(int ok, x509_store_ctx_st* store);
  // OpenSSL's report of the handshake's steps: names the host in the first message.
  static void OnTlsInfo(const ssl_st* ssl, int where, int ret);
  // One connection attempt to the numeric address `dialled`: waits for the broker's answer until
  // `deadline`, or until `shareEnd` while the TCP connection is not up. `nextAddress` tells
  // whether the address itself failed (refused, unreachable, silent through its share).
  base::Status Attempt(const base::Context& ctx, const std::string& dialled, SteadyTime shareEnd,
                       SteadyTime deadline, bool& nextAddress);
  // Why the connection ended, as an error (under mu_).
  base::Status EndedStatus() const;
  // The error of a call that failed, with why the broker's certificate was refused.
  std::string CallError(int rc, int err);
  // Wakes the thread to write what was queued.
  void Wake();
  // One pass over the connection: waits at most `timeoutMs` for it (or a wake-up), then reads,
  // writes and keeps it alive. A library result.
  int Step(int timeoutMs, bool connecting);
  // The thread: passes until the connection ends or the link goes.
  void Loop();
  // A publication whose completion nobody waits for any more: its completion is not kept.
  void Abandon(int mid);
  // A new publication took `mid`: an abandoned one of the same identifier is forgotten.
  void Claim(int mid);
  // After a publish or subscribe call that gave `rc` and `mid`: its error, or the wait for it.
  base::Status AwaitQueued(int rc, int mid, base::Duration timeout);
  // Waits for the completion of `mid`; once waited for in vain, it is abandoned.
  base::Status WaitFor(int mid, base::Duration timeout);

  const Events events_;
  const std::string host_;  // as the address gives it: what the certificate is checked against
  const platform::Resolver& resolver_;
  const int port_;
  const int keepAlive_;
  struct mosquitto* mosq_ = nullptr;
  ssl_ctx_st* ssl_ = nullptr;
  std::atomic<bool> used_{false};
  bool tcpUp_ = false;  // while connecting: the socket was writable once
  int swallowed_ = 0;   // while connecting: errno as the library's first call left it
  int wake_ = -1;       // an eventfd the thread watches
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // started by a successful Connect

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  int connack_ = -1;  // the broker's answer to CONNECT, once it came
  bool connected_ = false;
  bool ended_ = false;  // the connection ended (lost, or disconnected)
  std::string endCause_;
  std::string certificateRefused_;  // why the broker's certificate was refused
  std::string tlsError_;            // the first OpenSSL error the library logged
  std::chrono::steady_clock::time_point lastCompletion_;  // of any publication
  std::unordered_set<int> done_;                          // identifiers completed and not yet taken
  std::unordered_set<int> abandoned_;  // identifiers whose completion nobody takes
  std::unordered_set<int> refused_;    // subscriptions the broker refused
  std::vector<int> waitingFor_;        // the identifiers callers sleep on
};

}  // namespace tarveloquin::protocols::mqtt
