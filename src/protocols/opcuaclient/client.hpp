// One connection of an "opcua-client" device: a session with an OPC UA server over the stack's
// client, polled by the generic polled driver. Reads and writes the Value attribute of one node
// at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "diag/log_fn.hpp"
#include "project/device.hpp"
#include "protocols/opcuaclient/address.hpp"
#include "protocols/uastack/client.hpp"
#include "protocols/uastack/trust.hpp"
#include "sources/driver.hpp"
#include "sources/faults.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::opcuaclient {

inline constexpr std::string_view kApplicationUri = "urn:tarveloquin:veltrane";
// Nodes a Read asks for at most when the server states no limit of its own.
inline constexpr std::size_t kDefaultNodesPerRead = 1000;

// The settings of one Client, fixed when it is made.
struct Config {
  std::string endpoint;        // from EndpointURL
  std::string securityMode;    // as configured; read when connecting
  std::string securityPolicy;  // as configured
  std::string username;        // empty: anonymous
  std::string password;        // the stored password; empty without a user name
  std::string certFile;        // the gateway's client certificate; empty without a data directory
  std::string keyFile;         // its private key
  base::Duration timeout = std::chrono::seconds(3);
  bool trustOnFirstUse = false;  // trust the first server certificate seen, with a warning
};

// What a device's own settings give: endpoint (port 0 is 4840), security, user name, time-out
// (3 s when not above 0) and the first-use switch. The password and the certificate files come
// from the run's services (registration).
Config ConfigOf(const project::Device& device);

// The security policy URI of a policy name ("Basic256Sha256"); a full URI is kept.
std::string PolicyUri(std::string_view name);

// The stack's settings for `cfg`: the mode and policy read, the certificate and key required by
// Sign and SignAndEncrypt. No certificate check is set here.
base::Result<uastack::ClientSettings> SettingsFor(const Config& cfg);

// The server certificates a device accepts, shared by the device's successive clients.
struct ServerTrust {
  std::shared_ptr<uastack::TrustList> list;  // pki/opcua-client; null without a data directory
  diag::LogFn logf;
  std::string deviceId;    // names the certificate trusted on first use
  std::string deviceName;  // in log lines
};

// Thread-safe: the poller's task connects, reads and closes while writes come from other tasks.
// mu_ guards only the handle; reads and writes copy it and run without the lock, over the stack
// client's one channel.
class Client final : public sources::Conn {
 public:
  // `perRead`: the nodes per Read the device's refusals taught, shared by its successive clients
  // (null: this client's own).
  // `stated`: the server's MaxNodesPerRead once read, shared the same way, so that a new session
  // does not spend a request of its own on it (null: this client's own).
  Client(Config cfg, ServerTrust trust, base::Clock& clock = base::SystemClock(),
         std::shared_ptr<sources::LearntSize> perRead = nullptr,
         std::shared_ptr<std::atomic<std::size_t>> stated = nullptr);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes the stack's client and opens the session within three time-outs, unless a handle is
  // held. A failure keeps no handle.
  base::Status Connect(const base::Context& ctx) override;
  // True when a handle is held and the stack reports it connected.
  bool Connected() override;
  // Closes the session (2 s at most) and forgets the handle. Twice is harmless.
  void Close() override;

  // The node's value as a tag value; a status other than Good is the error.
  base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, const uastack::NodeId& node);
  // Several nodes' values in as few Read requests as the server takes (ReadInParts): at most its
  // MaxNodesPerRead, read once per session (kDefaultNodesPerRead when it states none), and at
  // most the size its refusals taught (`perRead`). One result per node, in order, each what
  // ReadValue gives for it alone. A time-out fails the call with it; the session stays unless
  // the channel is lost.
  base::Result<std::vector<base::Result<tags::AnyValue>>> ReadValues(
      const base::Context& ctx, std::span<const uastack::NodeId* const> nodes);
  // Reads the node's value for its type, converts `value` to that type and writes it.
  base::Status WriteValue(const base::Context& ctx, const uastack::NodeId& node,
                          const base::Json& value);

  const Config& Settings() const { return cfg_; }

 private:
  std::shared_ptr<uastack::Client> Handle();
  // Drops the handle after a call failed with `err` when it is still `used` and the stack reports
  // it down, or the server no longer knows its session (the link is then as good as lost: every
  // call would fault the same way).
  void DropIfDown(const std::shared_ptr<uastack::Client>& used, const base::Error& err);
  base::Result<std::vector<uastack::DataValue>> ReadNode(const base::Context& ctx,
                                                         uastack::Client& c,
                                                         const uastack::NodeId& node);
  // The most nodes one Read of the session `c` may ask for, as the server states it. Fails only
  // when its read lost the session.
  base::Result<std::size_t> NodesPerRead(const base::Context& ctx,
                                         const std::shared_ptr<uastack::Client>& c);
  // The judge of the server's certificate handed to the stack.
  base::Status CheckServer(const std::string& der);

  // Set at construction.
  const Config cfg_;
  const ServerTrust trust_;
  base::Clock& clock_;
  const std::shared_ptr<sources::LearntSize> perRead_;  // used by the poller's task only

  std::mutex mu_;
  std::shared_ptr<uastack::Client> c_;  // guarded by mu_; absent while not connected
  // The server's stated limit, 0 until read.
  const std::shared_ptr<std::atomic<std::size_t>> stated_;
};

}  // namespace tarveloquin::protocols::opcuaclient
