// The IEC 60870-5-104 controlling station's link to one controlled station over TCP: STARTDT,
// sequence numbering and acknowledgement (every received I-frame is acknowledged at once by an
// S-frame), the send window k, the link test after t3 of silence and the receive task that hands
// every ASDU to the point cache, the open transaction and the spontaneous-data callback.
//
// Per connection two tasks run beside the callers: the receive task and the idle task. Closing
// stops the connection's context, which wakes the blocked read through the connection's waiter
// (the socket is never closed under a reader); the socket is closed and both tasks joined by the
// next Connect, Close or the destructor, never by a task itself. t1, t3 and the window wait run on
// the client's Clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "platform/tcp.hpp"
#include "protocols/iec104/apci.hpp"
#include "protocols/iec104/asdu.hpp"

namespace tarveloquin::protocols::iec104 {

struct Config {
  std::string host;
  int port = 0;               // 2404 when 0
  int commonAddress = 0;      // 1 when 0; sent as 16 bits
  int originator = 0;         // sent as one byte
  base::Duration timeout{};   // t0 and t1; 15 s when 0
  base::Duration idleTest{};  // t3; 20 s when 0
  int k = 0;                  // send window; 12 when 0
  // The object addresses whose latest point the cache keeps (sorted by WithDefaults); unset keeps
  // every address. A station may report any number of addresses, so a reader that knows the few
  // it reads names them here.
  std::optional<std::vector<std::uint32_t>> cachedAddresses;
  // A station service on a closed link connects again first (true), or fails with the reason of
  // the close (false: the caller redials, as the poller does, and learns of every loss).
  bool redial = true;

  Config WithDefaults() const;
};

// The address dialled: "host:port", "[host]:port" when the host holds a colon.
std::string DialAddress(const Config& cfg);

// The latest point of every monitored object address.
using PointCache = std::map<std::uint32_t, Point>;
// Stores the points of a monitor-direction ASDU (type below 45), replacing what was there; with
// `only` (ascending), just the points of those addresses.
void CacheASDU(PointCache& cache, const ASDU& asdu,
               const std::vector<std::uint32_t>* only = nullptr);

// Queue of ASDUs of an open transaction.
using Pending = base::Channel<ASDU>;
inline constexpr std::size_t kPendingCapacity = 64;

// The error of a negative confirmation (P/N set), by its cause.
base::Error NegativeError(const ASDU& a);

// Matchers of the station services: nothing while the ASDU is not the answer, success or an
// error when it ends the request. Each compares type, cause, common address and object address.
// An activation (command, set point, clock synchronisation, test) of `ioa`.
std::optional<base::Status> MatchActivation(const ASDU& a, TypeID type, std::uint16_t commonAddr,
                                            std::uint32_t ioa, Point* answer);
// A read of `ioa`: a negative read confirmation, or the first object of the address in any
// monitor ASDU.
std::optional<base::Status> MatchRead(const ASDU& a, std::uint16_t commonAddr, std::uint32_t ioa,
                                      Point* answer);
// An interrogation of `type` (general or counter): the points of causes 20-41 are collected.
std::optional<base::Status> MatchInterrogation(const ASDU& a, TypeID type, std::uint16_t commonAddr,
                                               std::vector<Point>* points);

// The error of a request that finds the link gone: why it closed (`err`, else `fallback`), of
// kind lost connection whatever closed it, so the poller never takes a closed link for an answer.
base::Error LinkGone(const std::optional<base::Error>& err, const char* fallback);

class Client {
 public:
  using AsduCallback = std::function<void(const ASDU&)>;

  explicit Client(Config cfg, base::Clock& clock = base::SystemClock());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and starts data transfer; returns at once when connected (or starting: SendASDU
  // then waits for STARTDT con). `ctx` bounds the dial and the wait for STARTDT con.
  base::Status Connect(const base::Context& ctx = base::Context());
  bool Connected() const;
  // Closes with "iec104: closed" and joins the connection's tasks.
  void Close();

  const Config& Cfg() const { return cfg_; }
  // The reason of the last close, if any.
  std::optional<base::Error> LastError() const;
  // The cached point of an object address.
  std::optional<Point> Cached(std::uint32_t ioa) const;
  std::size_t CacheSize() const;

  // Frames `asdu` as an I-frame and sends it within the window; waits up to the time-out for
  // room. Connects first when disconnected only through Connect.
  base::Status SendASDU(ByteView asdu, const base::Context& ctx = base::Context());

  // The spontaneous-data callback: called on the receive task for ASDUs of cause periodic,
  // background, spontaneous or initialized, outside the lock; no frame is read while it runs, so
  // a SendASDU from it cannot see an acknowledgement. It may call Close or Connect, but it must
  // never destroy the Client (the receive task would go on in a freed object).
  void SetOnASDU(AsduCallback cb);
  // The queue of the open transaction (none closes it). Every decoded ASDU of the configured
  // common address is offered without waiting; a full queue drops it.
  void SetPending(std::shared_ptr<Pending> pending);

  // Station services. Each request is one transaction: one at a time per client (a second caller
  // waits), connecting first when disconnected (with redial off, failing with the close's
  // reason). A transaction ends with the station's matching answer, a negative confirmation, the
  // link's close, the station's silence for the time-out ("iec104: the station did not answer in
  // time"; the link stays open), four times the time-out while unmatched ASDUs keep coming
  // ("iec104: the station did not finish in time") or the caller's context. A confirmation matches
  // its request by type, cause, common address and object address, so a late confirmation of an
  // earlier request never completes a later one.

  // General or group interrogation (qualifier 0 gives 20): the points reported with cause 20-36.
  base::Result<std::vector<Point>> Interrogate(int qualifier = 0,
                                               const base::Context& ctx = base::Context());
  // Counter interrogation (qualifier 0 gives 5): the points reported with cause 37-41.
  base::Result<std::vector<Point>> InterrogateCounters(int qualifier = 0,
                                                       const base::Context& ctx = base::Context());
  // The same two requests for a caller that reads the answers from the cache: the reported
  // points are not collected, as a station may report any number of them.
  base::Status InterrogateIntoCache(int qualifier = 0, const base::Context& ctx = base::Context());
  base::Status InterrogateCountersIntoCache(int qualifier = 0,
                                            const base::Context& ctx = base::Context());
  // Time since the last general interrogation (qualifier 20) on this connection, if any.
  std::optional<base::Duration> Interrogated() const;
  // The read command: the first point of the address that arrives, of any cause.
  base::Result<Point> Read(std::uint32_t ioa, const base::Context& ctx = base::Context());
  // The cached point of an address, and every cached point in no fixed order.
  std::optional<Point> Latest(std::uint32_t ioa) const { return Cached(ioa); }
  std::vector<Point> Snapshot() const;
  void OnASDU(AsduCallback cb) { SetOnASDU(std::move(cb)); }

  // Commands and set points, each with select-before-execute when `select` is set; the result is
  // the point of the activation confirmation (empty when it carries none).
  base::Result<Point> SingleCommand(std::uint32_t ioa, bool on, bool select, int qualifier,
                                    const base::Context& ctx = base::Context());
  base::Result<Point> DoubleCommand(std::uint32_t ioa, bool on, bool select, int qualifier,
                                    const base::Context& ctx = base::Context());
  base::Result<Point> StepCommand(std::uint32_t ioa, bool higher, bool select, int qualifier,
                                  const base::Context& ctx = base::Context());
  base::Result<Point> SetFloat(std::uint32_t ioa, float value, bool select, int qualifier,
                               const base::Context& ctx = base::Context());
  // `value` must lie in -32768..32767 (nothing is sent otherwise).
  base::Result<Point> SetScaled(std::uint32_t ioa, std::int64_t value, bool select, int qualifier,
                                const base::Context& ctx = base::Context());
  // `value` must lie in -1..1 (nothing is sent otherwise).
  base::Result<Point> SetNormalized(std::uint32_t ioa, double value, bool select, int qualifier,
                                    const base::Context& ctx = base::Context());
  base::Result<Point> SetBitstring(std::uint32_t ioa, std::uint32_t bits,
                                   const base::Context& ctx = base::Context());
  // Clock synchronisation with `t` in its own zone.
  base::Status ClockSync(base::Time t, const base::Context& ctx = base::Context());
  // The test command (pattern 0x55AA).
  base::Status Test(const base::Context& ctx = base::Context());
  // A link test of its own: TESTFR act, answered by the station's TESTFR con within the time-out
  // ("the station did not answer a link test", of kind time-out; the link stays open). Any
  // station answers it, whatever it serves.
  base::Status LinkTest(const base::Context& ctx = base::Context());

  // The common address and originator put into sent ASDUs.
  std::uint16_t CommonAddress() const { return static_cast<std::uint16_t>(cfg_.commonAddress); }
  std::uint8_t Origin() const { return static_cast<std::uint8_t>(cfg_.originator); }

 private:
  struct Link;

  base::Status ConnectLocked(std::unique_lock<std::mutex>& lock, const base::Context& ctx);
  void CloseLocked(base::Error reason);
  base::Status Write(Link& link, ByteView frame);
  void AckLocked(std::uint16_t nr);
  // Closes the connection `link` unless it has closed already (a task of an old connection never
  // closes a newer one).
  void Fail(base::Error reason, const Link* link);
  // Joins the tasks of closed connections and closes their sockets. Never from a task.
  void Reap();
  void ReadLoop(Link* link);
  void IdleLoop(Link* link);
  base::Status ReadFrame(Link& link, Bytes& body);
  // False when the frame closed the link. Called with `lock` held; may release it.
  bool HandleIFrame(std::unique_lock<std::mutex>& lock, Link& link, const APDU& apdu);

  // Station services (services.cpp). A matcher answers nothing (not finished), success
  // (finished) or an error (finished with it).
  using Matcher = std::function<std::optional<base::Status>(const ASDU&)>;
  base::Status Transact(ByteView asdu, const Matcher& match, const base::Context& ctx);
  Bytes Command(TypeID type, std::uint32_t ioa, ByteView element) const;
  base::Result<Point> Activate(TypeID type, std::uint32_t ioa, ByteView element,
                               const base::Context& ctx);
  base::Result<Point> Execute(TypeID type, std::uint32_t ioa, Bytes element, bool select,
                              const base::Context& ctx);
  // Collects the reported points into `points` unless it is null.
  base::Status InterrogateType(TypeID type, int qualifier, std::vector<Point>* points,
                               const base::Context& ctx);

  const Config cfg_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::shared_ptr<Link> link_;  // none while disconnected
  std::vector<std::shared_ptr<Link>> retired_;
  std::uint16_t vs_ = 0;
  std::uint16_t vr_ = 0;
  std::uint16_t ack_ = 0;
  std::vector<base::Signal*> ackWaiters_;  // senders waiting for window room
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<base::Signal> pendingArrived_;  // notified after each offer and on a close
  std::mutex opMu_;                               // one transaction at a time; before mu_
  std::optional<base::Error> err_;
  PointCache cache_;
  base::Time interrogated_;
  AsduCallback onAsdu_;
  base::Instant lastRx_{};
};

}  // namespace tarveloquin::protocols::iec104
