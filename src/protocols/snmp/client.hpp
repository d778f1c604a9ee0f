// An SNMP manager for one agent over UDP, versions 1, 2c and 3: Get, GetNext, GetBulk, Set and
// Walk, each one request with retries, answers matched by request id (msgID for version 3). For
// version 3 the client discovers the agent's engine once, keeps its boots and time and the
// localized keys, and checks and decrypts the answers. The agent's engine time in a request is
// the one last learnt plus the seconds passed since on the client's clock, and an authenticated
// notInTimeWindow Report resends the request once with the Report's boots and time.
//
// One request at a time goes out per client; a second caller waits for the first. Pass phrases
// never reach an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/resolver.hpp"
#include "platform/udp.hpp"
#include "protocols/snmp/ber.hpp"
#include "protocols/snmp/names.hpp"
#include "protocols/snmp/pdu.hpp"
#include "protocols/snmp/usm.hpp"

namespace tarveloquin::protocols::snmp {

// The kind of the error of a request no answer came to within its attempts, or before the
// caller's deadline. Such an error is also a time-out (base::IsTimeout): the agent was silent.
inline constexpr base::ErrorKind kNoReply{"no reply"};

// "v1", "v2c", "v3", "version-%d" for any other number.
std::string VersionName(Version v);
// The settings of one client. Zero and empty fields take the defaults of WithDefaults.
struct Config {
  std::string host;
  std::int64_t port = 0;        // 161
  std::string version;          // "v2c"
  std::string community;        // "public"; versions 1 and 2c
  USMConfig usm;                // version 3
  std::int64_t timeoutSec = 0;  // 5: seconds to wait for each answer
  std::int64_t retries = 0;     // 2: further attempts after the first (0 also gives 2)
  // Moves the estimate of a version 3 agent's engine time; the system clock when null. Waits for
  // answers are real time either way.
  base::Clock* clock = nullptr;

  // Nothing, or the first problem: a missing host, an unknown version, a version 3 user that
  // does not validate.
  base::Status Validate() const;
};

// The defaults above; in `usm` an empty security level follows the pass phrases given
// ("noAuthNoPriv", "authNoPriv", "authPriv"), the protocols default to "SHA" and "AES".
Config WithDefaults(Config cfg);

// An answer: its bindings, and the agent's error status when it was not zero.
struct Answer {
  std::vector<VarBind> varBinds;
  std::optional<StatusError> status;
};

// A walk's result: the bindings collected, and the error that ended it early, if any.
struct WalkResult {
  std::vector<VarBind> varBinds;
  std::optional<base::Error> error;
};

class Client {
 public:
  // Opens nothing and cannot fail; a bad configuration fails every request with Validate's text.
  explicit Client(Config cfg, const platform::Resolver& resolver = platform::SystemResolver());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each returns the answer, or the first error: no reply within the attempts or before `ctx`'s
  // deadline (or the agent's port refused the last one), a BER or PDU error of the answer, a
  // Report of the agent (version 3). `ctx` stopping ends the wait with its own error.
  base::Result<Answer> Get(const base::Context& ctx, const std::vector<OID>& oids);
  base::Result<Answer> GetNext(const base::Context& ctx, const std::vector<OID>& oids);
  base::Result<Answer> GetBulk(const base::Context& ctx, const std::vector<OID>& oids,
                               std::int64_t nonRepeaters, std::int64_t maxRepetitions);
  base::Result<Answer> Set(const base::Context& ctx, const std::vector<VarBind>& bindings);
  // The bindings under `root` in order, at most `maxCount` (1000 when 0 or less).
  WalkResult Walk(const base::Context& ctx, const OID& root, std::int64_t maxCount);

  // Closes the socket; a later request opens a new one. Waits for a request in flight.
  void Close();

  Version GetVersion() const { return version_; }
  const Config& GetConfig() const { return cfg_; }
  // The agent's engine values as last learned (version 3), for tests and status; requests carry
  // the time moved on by the client's clock since.
  EngineCache::Engine Engine() const { return engine_.Get(); }

 private:
  // Sends `datagram` up to retries + 1 times; `take` reads each datagram from the agent and
  // answers true when it is the answer, false to drop it and keep waiting, or an error that ends
  // the request.
  using Take = std::function<base::Result<bool>(ByteView datagram)>;
  base::Status ExchangeLocked(const base::Context& ctx, ByteView datagram, const Take& take);
  base::Status ConnectLocked(const base::Context& ctx);
  base::Result<Pdu> RequestLocked(const base::Context& ctx, std::uint8_t type,
                                  std::int64_t nonRepeaters, std::int64_t maxRepetitions,
                                  const std::vector<VarBind>& bindings);
  base::Result<Pdu> RequestCommunityLocked(const base::Context& ctx, const Bytes& pdu,
                                           std::int32_t requestId);
  // Discovers the engine when none is known, then exchanges `pdu`; sends it once more after an
  // authenticated notInTimeWindow Report, and discovers again and sends once more after a
  // usmStatsUnknownEngineIDs Report of another engine (RFC 3414 4: the agent was restarted with
  // a new engine id). No answer with an engine learnt before has the next request discover it
  // again: an agent restarted as another engine may drop the old id's requests unanswered.
  base::Result<Pdu> RequestV3Locked(const base::Context& ctx, const Bytes& pdu);
  // What a Report asks of the request it answered.
  enum class Again {
    kNo,
    kTime,    // an authenticated notInTimeWindow Report: its boots and time are now held
    kEngine,  // usmStatsUnknownEngineIDs from another engine than the one held
  };
  // One version 3 exchange of `pdu` with the engine held.
  base::Result<Pdu> ExchangeV3Locked(const base::Context& ctx, const Bytes& pdu, Again& again);
  // The agent's boots and time now: as last learnt, the time moved on by clock_ since.
  EngineCache::Engine EstimatedEngineLocked() const;
  // Notes the agent's boots and time as learnt now.
  void NoteEngineTimeLocked(std::int32_t boots, std::int32_t time);
  base::Status DiscoverEngineLocked(const base::Context& ctx);
  base::Result<Answer> Operation(const base::Context& ctx, std::uint8_t type,
                                 std::int64_t nonRepeaters, std::int64_t maxRepetitions,
                                 const std::vector<VarBind>& bindings);
  std::int32_t NextRequestId();
  std::int32_t NextMsgId();

  // Set at construction.
  const Config cfg_;
  const Version version_;
  const platform::Resolver& resolver_;
  base::Clock& clock_;

  std::mutex mu_;  // held for the whole of a request
  // Guarded by mu_.
  std::optional<platform::UdpSocket> conn_;
  std::string addr_;
  std::int32_t reqId_ = 0;
  std::int32_t msgId_ = 0;
  Bytes buf_;
  base::Instant engineNotedAt_;  // when the cache's boots and time were learnt

  EngineCache engine_;  // its own lock, taken after mu_
};

}  // namespace tarveloquin::protocols::snmp
