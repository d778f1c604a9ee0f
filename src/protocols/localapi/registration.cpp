// The "local-api" source kind: the HTTP in node as a source. Its one listener per device attaches
// the device to the run's inbox for as long as the run lasts; every value a program publishes
// through the local API arrives as a sample keyed by its name, and a name that no configured tag
// carries proposes a new tag, which the generic pushed driver offers to the engine's discovery.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adapter/registry.hpp"
#include "base/await.hpp"
#include "base/registry.hpp"
#include "protocols/localapi/inbox.hpp"
#include "protocols/localapi/name.hpp"
#include "sources/pushed.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::localapi {
namespace {

// A device of this kind has no settings of its own.
struct InboxSettings {};

using Configured = sources::Configured<InboxSettings>;

class InboxListener : public sources::Listener {
 public:
  InboxListener(std::shared_ptr<Inbox> inbox, project::Device device,
                std::set<std::string> configured, diag::LogFn logf)
      : inbox_(std::move(inbox)),
        device_(std::move(device)),
        configured_(std::move(configured)),
        logf_(std::move(logf)) {}

  // The device stays attached, and so "connected", for the whole run.
  base::Status Run(const base::Context& ctx, sources::Deliver deliver) override {
    inbox_->Attach(std::move(deliver), device_, configured_, logf_);
    base::AwaitDone(ctx);
    inbox_->Detach();
    return {};
  }
  void Close() override { inbox_->Detach(); }

 private:
  const std::shared_ptr<Inbox> inbox_;
  const project::Device device_;
  const std::set<std::string> configured_;
  const diag::LogFn logf_;
};

base::Result<std::unique_ptr<sources::Driver>> MakeDriver(const project::Project& project,
                                                          std::vector<Configured> devices,
                                                          const sources::Deps& deps) {
  auto inbox = std::dynamic_pointer_cast<Inbox>(deps.services.Get<engine::LocalApiInbox>());
  if (!inbox) return base::Fail("the local API inbox is not available in this runtime");
  sources::PushedSpec<InboxSettings> spec;
  spec.name = std::string(kProtocol);
  spec.bind = [inbox, logf = deps.logf](const Configured& d, const std::vector<project::Tag>& tags)
      -> base::Result<std::unique_ptr<sources::Listener>> {
    std::set<std::string> configured;
    for (const project::Tag& t : tags) configured.insert(t.source.path);
    return std::make_unique<InboxListener>(inbox, d.device, std::move(configured), logf);
  };
  // The published name as written: values arrive with the name the program sent, trimmed.
  spec.key = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; };
  spec.link = [](const Configured&) { return std::string("local API /v1/publish"); };
  spec.noWatchdog = true;
  return sources::NewPushed(spec, project, devices, deps);
}

adapter::Descriptor Describe() {
  return {.name = std::string(kProtocol),
          .title = "Local API (publish)",
          .version = "1.0.0",
          .description =
              "The HTTP in node as a source: a program on the gateway POSTs values to "
              "/v1/publish, each name becomes a tag as its first value arrives, and the values "
              "flow to the outputs the node is wired into.",
          .capabilities = {.connect = true, .read = true, .subscribe = true}};
}

const bool kRegistered =
    base::MustRegister(sources::RegisterWith(sources::DriverKind<InboxSettings>{
        .addressing = sources::Addressing::kText,
        .protocols = {std::string(kProtocol)},
        .parse = [](const project::Device&) -> base::Result<InboxSettings> { return {}; },
        .make = MakeDriver})) &&
    base::MustRegister(sources::MarkEventDriven({std::string(kProtocol)})) &&
    base::MustRegister(adapter::RegisterSource(Describe()));

}  // namespace
}  // namespace tarveloquin::protocols::localapi
