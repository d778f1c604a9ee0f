#include "protocols/opcuaclient/source.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include "protocols/opcuaclient/address.hpp"
#include "protocols/uastack/addressspace.hpp"

namespace tarveloquin::protocols::opcuaclient {

Spec SpecFor(const sources::Deps& deps) {
  std::filesystem::path pki;
  std::shared_ptr<uastack::TrustList> trust;
  if (!deps.dataDir.empty()) {
    pki = std::filesystem::path(deps.dataDir) / "pki";
    trust = std::make_shared<uastack::TrustList>(pki / "opcua-client");
  }
  base::Clock* clock = deps.clock != nullptr ? deps.clock : &base::SystemClock();
  // What each device's refusals taught of the nodes per Read, kept across its connections.
  struct Learnt {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<sources::LearntSize>, std::less<>> of;
    std::map<std::string, std::shared_ptr<std::atomic<std::size_t>>, std::less<>> stated;
  };
  auto learnt = std::make_shared<Learnt>();
  Spec spec;
  spec.name = "opcua";
  spec.dial =
      [pki, trust, clock, learnt, logf = deps.logf, secret = deps.secret](
          const sources::Configured<Config>& d) -> base::Result<std::unique_ptr<sources::Conn>> {
    Config cfg = d.config;
    if (!cfg.username.empty() && secret) cfg.password = secret(d.device.id, "password");
    if (!pki.empty()) {
      cfg.certFile = (pki / "opcua-client-cert.pem").string();
      cfg.keyFile = (pki / "opcua-client-key.pem").string();
    }
    ServerTrust serverTrust{trust, logf, d.device.id, d.device.name};
    std::shared_ptr<sources::LearntSize> perRead;
    std::shared_ptr<std::atomic<std::size_t>> stated;
    {
      std::lock_guard lock(learnt->mu);
      auto& kept = learnt->of[d.device.id];
      if (!kept) kept = std::make_shared<sources::LearntSize>(*clock, kDefaultNodesPerRead);
      perRead = kept;
      auto& limit = learnt->stated[d.device.id];
      if (!limit) limit = std::make_shared<std::atomic<std::size_t>>(0);
      stated = limit;
    }
    return std::unique_ptr<sources::Conn>(std::make_unique<Client>(
        std::move(cfg), std::move(serverTrust), *clock, perRead, std::move(stated)));
  };
  spec.parse = ParseTagAddress;
  spec.read = [](const base::Context& ctx, sources::Conn& conn,
                 const uastack::NodeId& node) -> base::Result<sources::Reading> {
    auto value = static_cast<Client&>(conn).ReadValue(ctx, node);
    if (!value) return base::Fail(std::move(value.error()));
    return sources::Reading(std::move(*value));
  };
  spec.readMany = [](const base::Context& ctx, sources::Conn& conn,
                     std::span<const uastack::NodeId* const> nodes) {
    return sources::ToReadings(static_cast<Client&>(conn).ReadValues(ctx, nodes));
  };
  spec.link = [](const sources::Configured<Config>& d) { return d.config.endpoint; };
  // The server's state (Server.ServerStatus.State), which every server serves.
  spec.probe = [](const base::Context& ctx, sources::Conn& conn,
                  const project::Device&) -> base::Result<std::string> {
    auto state = static_cast<Client&>(conn).ReadValue(
        ctx, uastack::NodeId::Numeric(0, uastack::ns0::kServerStatusState));
    if (!state) return base::Fail(std::move(state.error()));
    return std::string("a read of the server's state");
  };
  // Connecting opens a secure channel and a session the server answers.
  spec.connectAnswers = true;
  spec.write = [](const base::Context& ctx, sources::Conn& conn, const uastack::NodeId& node,
                  const sources::WriteRequest& request) {
    return static_cast<Client&>(conn).WriteValue(ctx, node, request.value);
  };
  return spec;
}

}  // namespace tarveloquin::protocols::opcuaclient
