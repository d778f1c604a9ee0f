// The shared bus: every Modbus master user of one physical link (a TCP endpoint, or a serial port
// with one framing) goes through one Bus, which carries one request at a time. The Manager hands
// out buses by link key and counts their users.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "protocols/modbus/config.hpp"
#include "protocols/modbus/error.hpp"
#include "protocols/modbus/frames.hpp"
#include "protocols/modbus/link.hpp"
#include "protocols/modbus/reactor.hpp"
#include "protocols/modbus/traffic.hpp"

namespace tarveloquin::protocols::modbus {

enum class BusState : std::uint8_t { kDisconnected, kConnecting, kConnected, kError };
// "disconnected", "connecting", "connected", "error".
std::string_view StateName(BusState state);

struct BusStats {
  std::uint64_t requests = 0;    // attempts
  std::uint64_t success = 0;     // successful responses
  std::uint64_t timeouts = 0;    // timed-out attempts
  std::uint64_t exceptions = 0;  // exception responses
  std::uint64_t errors = 0;
  std::uint64_t reconnects = 0;
  base::Duration avgRtt{};  // of answered attempts; 0 when none (not serialised)
};
base::Json ToJson(const BusStats& stats);

// What one transaction gives: the response PDU (or the error) and the round-trip time of the
// answered attempt (0 when every attempt failed with a CRC error or a time-out).
struct Reply {
  Bytes pdu;
  base::Duration rtt{};
  std::optional<Error> error;
  // Only from Bus::Begin: the transaction cannot go on without a wait (a reconnect, a pause
  // between requests): nothing is decided, and the caller makes the request with Do.
  bool again = false;
  // With `again`: the attempts this transaction made already (of 1 + retries); the request made
  // with Do goes on with those left.
  int attempts = 0;
  // The link the request went out on, numbered by the bus from 1 in the order they were made; 0:
  // it reached none (the link could not be opened, or was found closed).
  std::uint64_t link = 0;
  // The device had ended the link while it sat idle (RequestOptions::tellClosed): nothing sent.
  bool foundClosed = false;
  // The link was down and an attempt to open it failed just now (not a wait of the bus's
  // back-off, which tries nothing).
  bool dialFailed = false;
  bool Ok() const { return !error.has_value() && !again; }
};
using ReplyFn = std::function<void(Reply)>;

// What Bus::Begin did: the request is in flight (`pending`), or it ended at once (`reply`), or
// neither: the bus cannot take a request without waiting now, and the caller uses Do.
struct Begun {
  bool pending = false;
  std::optional<Reply> reply;
};

struct ReadReply {
  std::vector<std::uint16_t> values;
  base::Duration rtt{};
  std::optional<Error> error;
  std::uint64_t link = 0;    // as Reply's
  bool foundClosed = false;  // as Reply's
  bool dialFailed = false;   // as Reply's
  bool Ok() const { return !error.has_value(); }
};

// A read request's reply as values: the registers or bits of `quantity` items.
ReadReply ReadOf(std::uint8_t function, int quantity, Reply reply);

struct WriteReply {
  base::Duration rtt{};
  std::optional<Error> error;
  bool Ok() const { return !error.has_value(); }
};

class Manager;

class Bus final : public Reactor::Watched {
 public:
  // Only the Manager makes buses.
  Bus(LinkConfig cfg, Manager& manager);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The only way a request reaches the link. Holds the bus lock for the whole transaction:
  // pacing, opening, every attempt and the traffic hook calls.
  Reply Do(const base::Context& ctx, std::uint8_t unit, ByteView pdu, const RequestOptions& opts);

  // The same transaction without waiting for its answer, which `reactor` takes: attempts,
  // time-outs, retries, counters and traffic as Do has them. When pending, `done` is called once
  // on the reactor's task with the reply Do would give, or with `again` set when a later attempt
  // would need a wait; never when the reactor stops first. Do waits while a request is in flight,
  // and Begin starts nothing while a request waits in Do. With `connect` (never on the reactor's
  // task) a closed link is opened first, waiting on the caller's task under that context as Do
  // would, so that only the connect holds the caller, not the answer; a link that cannot be
  // opened ends the transaction with Do's reply.
  Begun Begin(Reactor& reactor, std::uint8_t unit, Bytes pdu, const RequestOptions& opts,
              ReplyFn done, const base::Context* connect = nullptr);
  void OnReadable() override;
  void OnDeadline(std::uint64_t seq) override;
  // After `reactor` stopped: a request it had in flight no longer holds the bus (its answer, if
  // it comes, is dropped by the next exchange), and its `done` is never called.
  void Forget(const Reactor& reactor);

  ReadReply Read(const base::Context& ctx, std::uint8_t unit, std::uint8_t function, int address,
                 int quantity, const RequestOptions& opts);
  WriteReply WriteCoil(const base::Context& ctx, std::uint8_t unit, int address, bool on,
                       const RequestOptions& opts);
  WriteReply WriteRegisters(const base::Context& ctx, std::uint8_t unit, int address,
                            std::span<const std::uint16_t> values, const RequestOptions& opts);
  // One device-identification request, without retries; nothing on any error.
  std::optional<Identity> Identify(const base::Context& ctx, std::uint8_t unit,
                                   const RequestOptions& opts);

  // The state and the last error text.
  std::pair<BusState, std::string> State();
  // The counters, read without the bus lock.
  BusStats Stats() const;
  // How many requests wait in Do for a request in flight to end.
  int Waiting();
  // The configuration of the user that created the bus; never changes.
  const LinkConfig& Config() const { return cfg_; }
  // Replaces each value that is greater than 0.
  void SetBackoff(base::Duration reconnectInterval, base::Duration maxBackoff);
  // 0 when the link is open, else the time left until the next open may be tried.
  base::Duration RetryIn();

 private:
  friend class Manager;

  // A request Begin sent, whose answer the reactor takes.
  struct Flight {
    Reactor* reactor = nullptr;
    std::uint8_t unit = 0;
    Bytes pdu;
    base::Duration timeout{};
    int retries = 0;
    base::Duration minInterval{};
    base::Duration unitBackoff{};
    base::Duration unitMaxBackoff{};
    int sent = 0;  // attempts sent
    std::uint8_t function = 0;
    int address = -1;
    int quantity = 0;
    base::Instant start;
    std::shared_ptr<const TrafficHook> hook;
    FrameFn onFrame;
    Reactor::Time deadline;
    std::uint64_t seq = 0;
    std::optional<Error> last;
    ReplyFn done;
  };

  std::optional<Error> EnsureOpen(const base::Context& ctx);  // under mu_
  // Under mu_: the reply of a request whose link EnsureOpen could not give (`err`).
  Reply Unopened(Error err) const;
  // Under mu_: closes a link the device ended while it sat idle; with opts.tellClosed gives the
  // reply the request then ends with.
  std::optional<Reply> DropEnded(const RequestOptions& opts);
  // Under mu_: the attempts of one transaction of Do.
  Reply Transact(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
                 const RequestOptions& opts);
  // Under mu_: the error a request to `unit` ends with at once while the unit is held back.
  std::optional<Error> HeldBack(std::uint8_t unit, const RequestOptions& opts);
  // Under mu_: how a transaction to `unit` ended. Unanswered (a time-out) while other units use
  // the bus, it holds the unit back; an answer lets it go.
  void NoteUnit(std::uint8_t unit, base::Duration backoff, base::Duration maxBackoff,
                const Reply& reply);
  // What an attempt's outcome means, under mu_: the reply to give, or none to try again (`last`
  // then holds its error).
  std::optional<Reply> Settle(Result<Bytes> result, base::Duration rtt, std::uint8_t unit,
                              std::uint8_t function, int address, int quantity,
                              const TrafficHook* hook, std::optional<Error>& last);
  // Counts an attempt and gives the traffic hook's view of its frames; under mu_.
  FrameFn Attempt(std::uint8_t unit, base::Instant start, int address, int quantity,
                  const std::shared_ptr<const TrafficHook>& hook);
  bool Paced(std::uint8_t unit, base::Duration minInterval);  // under mu_: a pause is due
  // Under mu_: sends the flight's next attempt; none when it is on the wire, else its end.
  std::optional<Reply> SendLocked();
  // Under mu_ (`lock`): an answer or error of the flight, then its next attempt or its end.
  void Resolve(std::unique_lock<std::mutex>& lock, Result<Bytes> result);
  // Ends the flight and releases `lock`, waking those waiting in Do.
  void EndFlight(std::unique_lock<std::mutex>& lock);
  void CloseLink();  // takes mu_
  void Emit(const TrafficHook* hook, TrafficEvent ev);

  // Set at construction.
  const LinkConfig cfg_;
  Manager& manager_;
  base::Clock& clock_;
  const std::string label_;

  // Guarded by mu_.
  std::mutex mu_;
  std::unique_ptr<Link> link_;
  BusState state_ = BusState::kDisconnected;
  std::string lastError_;
  int failures_ = 0;
  std::optional<base::Instant> nextAttempt_;
  bool dialFailed_ = false;  // EnsureOpen's last error came from an open that failed
  std::uint64_t links_ = 0;  // links opened so far: the number of the one open now
  int timeouts_ = 0;
  std::map<std::uint8_t, base::Instant> lastRequest_;  // every unit that used the bus
  // The units held back after transactions they left unanswered.
  struct Silent {
    int failures = 0;  // unanswered transactions in a row
    base::Instant retryAt;
    std::string lastError;
  };
  std::map<std::uint8_t, Silent> silent_;
  base::Duration reconnectInterval_;
  base::Duration maxBackoff_;
  std::optional<Flight> flight_;
  std::uint64_t seq_ = 0;
  int watchedFd_ = -1;  // the link's descriptor as watched by `watchedBy_`; -1 after an open
  const Reactor* watchedBy_ = nullptr;
  std::condition_variable_any idle_;  // notified when a flight ends and someone waits
  int idleWaiters_ = 0;               // guarded by mu_
  std::atomic<bool> flying_{false};   // flight_ is set; read without the lock by the reactor

  // Guarded by the manager's lock.
  int refs_ = 0;

  // Read without a lock.
  std::atomic<std::uint64_t> requests_{0}, success_{0}, tmo_{0}, exc_{0}, errs_{0}, reconn_{0};
  std::atomic<std::int64_t> rttSum_{0}, rttCount_{0};
};

// Makes the link of a bus on its first open; tests put fake links here.
using LinkFactory = std::function<std::unique_ptr<Link>(const LinkConfig&)>;

class Manager {
 public:
  explicit Manager(base::Clock& clock = base::SystemClock(), LinkFactory links = NewLink);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The shared bus of the configuration's key, with one more reference. While a bus of the key
  // that lost its last user is still closing its link, this waits for it, so a new bus never
  // opens the port or endpoint the old one still holds.
  Result<std::shared_ptr<Bus>> Acquire(const LinkConfig& cfg);
  // Drops one reference; the last one closes the link. A null bus is ignored.
  void Release(const std::shared_ptr<Bus>& bus);
  std::vector<std::shared_ptr<Bus>> Buses();
  // Installs (or, with an empty hook, removes) the traffic hook of every bus; may be called at
  // any time.
  void SetTraffic(TrafficHook hook);

 private:
  friend class Bus;
  std::shared_ptr<const TrafficHook> Traffic() const { return traffic_.load(); }

  // Set at construction.
  base::Clock& clock_;
  const LinkFactory links_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Bus>> buses_;  // guarded by mu_
  // Keys of released buses whose links are being closed, and how many; guarded by mu_.
  std::map<std::string, int> closing_;
  std::condition_variable closed_;  // notified when a released bus has closed its link

  std::atomic<std::shared_ptr<const TrafficHook>> traffic_;
};

}  // namespace tarveloquin::protocols::modbus
