// The "opcua" destination: an OPC UA server that serves the tags routed to it as variables of
// their device's folder, and passes clients' writes of writable tags to the engine.
//
// Tasks: Start runs one serving task, which builds a server (configuration, certificate, address
// space, write handling), starts it and keeps it until Close; a failed start is tried again every
// 5 s. Update runs on routing's tasks and only stores the new value into the address space. Writes
// and the per-session access level run on the server's connection tasks; the engine's write
// function is called with no lock held. mu_ guards the status, the tag lists and the variable
// tables; it is held only to look up or swap them.
//
// Writes are taken only from sessions over SignAndEncrypt whose client certificate is trusted
// (uastack/trust.hpp, folder pki/opcua); every other session sees the variables read-only and gets
// BadUserAccessDenied.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "protocols/opcuasrv/config.hpp"
#include "protocols/opcuasrv/values.hpp"
#include "protocols/uastack/server.hpp"
#include "protocols/uastack/trust.hpp"

namespace tarveloquin::protocols::opcuasrv {

using namespace std::chrono_literals;

inline constexpr base::Duration kRetryInterval = 5s;
inline constexpr base::Duration kWriteTimeout = 15s;
inline constexpr std::string_view kUnknownWriter = "opc ua client";
inline constexpr std::chrono::steady_clock::duration kAccessVerdictLife = 1s;

class Destination final : public adapter::TagServer, public adapter::WriteTarget {
 public:
  Destination(Config cfg, adapter::Deps deps);
  ~Destination() override;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  void Close() override;
  // Tag values reach the server through Update; routed messages are not served.
  base::Status Send(const base::Context& ctx, const adapter::Message& message) override;
  void Start(const base::Context& ctx) override;
  adapter::Status Status() override;
  adapter::TestResult Test(const base::Context& ctx) override;

  // Keeps the served tags; the address space is built from them at the next server start.
  void Configure(const std::vector<adapter::TagInfo>& tags) override;
  void Update(const adapter::TagUpdate& update) override;
  // Marks the tags that clients may write (beside those whose own record says so).
  void ConfigureWrites(const std::vector<adapter::TagInfo>& tags) override;

  // The endpoint host names.
  std::vector<std::string> Hosts() const;
  // A configured server, not started: endpoints, security and certificate.
  base::Result<std::unique_ptr<uastack::Server>> Build();
  // Builds the tag namespace on a newly built server and makes it the one updates go to.
  void Populate(const std::shared_ptr<uastack::Server>& server);
  // Answers the nodes of one Write request, in order. The engine's writes end with `serving`
  // (the serving task's context) or after kWriteTimeout.
  std::vector<std::uint32_t> HandleWrite(const uastack::RequestContext& ctx,
                                         const std::vector<uastack::WriteValue>& values,
                                         const base::Context& serving = base::Context());
  // Whether the session may write: SignAndEncrypt with a trusted client certificate.
  bool MayWrite(const uastack::RequestContext& ctx);
  // Whether the client certificate is trusted (in the trusted folder and inside its validity
  // period); the first refusal of each one is logged.
  bool TrustedClient(const std::string& der);
  // MayWrite for the UserAccessLevel a session reads: the verdict of the last full check of the
  // certificate (every write makes one) is taken for kAccessVerdictLife, so a Read of many nodes
  // asks the trust list once.
  bool MayWriteAsShown(const uastack::RequestContext& ctx);
  // Whether a client certificate may open a secure channel: inside its validity period.
  base::Status ClientCertificateInTime(const std::string& der);

  // The port the running server listens on; 0 when none runs.
  std::uint16_t Port();

 private:
  uastack::TrustVerdict CheckClient(const std::string& der);
  // A configured tag: its value kind and the data value of its last update.
  struct Served {
    ValueKind kind = ValueKind::kNumber;
    std::optional<uastack::DataValue> last;
  };
  struct Variable {
    adapter::TagInfo info;
    uastack::NodeId nodeId;
    std::string nodeText;  // the node id's text form
    ValueKind kind = ValueKind::kNumber;
    bool writable = false;
  };

  void Serve(const base::Context& ctx);
  void SetStatus(std::string_view state, std::string error);
  // One node of a write: the variable is known and writable and the session may write; the value
  // and the engine decide.
  std::uint32_t WriteOne(const uastack::WriteValue& wv, const Variable& var,
                         const std::string& writer, const base::Context& serving);
  // One node of a write the session may not make: BadUserAccessDenied, with a traffic record
  // that says why, and a warning the first time each reason comes up.
  std::uint32_t Refuse(const uastack::RequestContext& ctx, const Variable& var,
                       const std::string& writer);
  std::string ListenError(const base::Error& err) const;

  // Set at construction.
  const Config cfg_;
  const adapter::Deps deps_;
  base::Clock& clock_;
  uastack::TrustList trust_;

  std::mutex mu_;
  // Guarded by mu_.
  adapter::Status status_;
  std::vector<adapter::TagInfo> infos_;
  std::unordered_map<std::string, Served> served_;  // by tag id, of infos_
  std::set<std::string> writableIds_;
  std::set<std::string> refusalsLogged_;  // the reasons of refused writes logged so far
  std::unordered_map<std::string, std::shared_ptr<const Variable>> vars_;    // by tag id
  std::unordered_map<std::string, std::shared_ptr<const Variable>> byNode_;  // by node id text
  std::shared_ptr<uastack::Server> srv_;  // the most recently built server (started or not)
  bool running_ = false;                  // srv_ listens
  // Why the certificate of the most recently built server cannot serve (outside its validity
  // period); empty when it can.
  std::string certificateProblem_;

  struct AccessVerdict {
    bool trusted = false;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex accessMu_;
  // The last full verdict per client certificate (DER), at most 64; guarded by accessMu_.
  std::unordered_map<std::string, AccessVerdict> accessVerdicts_;

  std::mutex startMu_;  // orders Start and Close
  std::optional<base::Task> serving_;
};

}  // namespace tarveloquin::protocols::opcuasrv
