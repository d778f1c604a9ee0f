#include "protocols/sequence/driver.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "protocols/sequence/paths.hpp"
#include "protocols/sequence/script_env.hpp"
#include "sources/pushed.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

// What every runner of one driver shares, and the runners by device, for the write side.
struct NodeShared {
  std::string kind;
  tags::Store* store = nullptr;
  sources::WriteFunc write;
  diag::LogFn logf;
  std::shared_ptr<const TagNames> names;
  std::shared_ptr<const DeviceOf> deviceOf;  // the same map as names->deviceOf, for scripts
  base::Clock* clock = nullptr;
  std::shared_ptr<Interlock> lock;
  Execute execute;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Runner>, std::less<>> runners;  // guarded by mu
};

// The runner as the framework's listener; the driver keeps the runner itself for the writes.
class RunnerListener final : public sources::Listener {
 public:
  explicit RunnerListener(std::shared_ptr<Runner> runner) : runner_(std::move(runner)) {}
  void Close() override {}
  base::Status Run(const base::Context& ctx, sources::Deliver deliver) override {
    return runner_->Run(ctx, std::move(deliver));
  }

 private:
  std::shared_ptr<Runner> runner_;
};

struct NoSettings {};

base::Result<std::unique_ptr<sources::Listener>> Bind(NodeShared& shared,
                                                      const project::Device& device) {
  RunnerSetup setup{.device = device,
                    .store = shared.store,
                    .write = shared.write,
                    .logf = shared.logf,
                    .names = shared.names,
                    .clock = shared.clock,
                    .lock = shared.lock,
                    .execute = shared.execute};
  if (shared.kind == kScriptKind) {
    if (!device.script) return base::Failf("device {} has no script", base::Quote(device.name));
    const project::Script& script = *device.script;
    auto env = NewScriptEnv(shared.deviceOf, script);
    if (!env) return base::Failf("script {}: {}", device.name, env.error().Message());
    setup.spec = project::Sequence{.triggerTagId = script.triggerTagId,
                                   .triggerOn = script.triggerOn,
                                   .whenBusy = script.whenBusy,
                                   .timeoutMs = script.timeoutMs,
                                   .freshMs = script.freshMs,
                                   .schedules = script.schedules};
    setup.targets = ScriptTargets(*shared.deviceOf, script);
    setup.script = true;
    setup.env = std::move(*env);
  } else {
    if (!device.sequence) {
      return base::Failf("device {} has no sequence", base::Quote(device.name));
    }
    setup.spec = *device.sequence;
    setup.targets = Targets(shared.names->deviceOf, setup.spec);
  }
  auto runner = std::make_shared<Runner>(std::move(setup));
  {
    std::lock_guard lock(shared.mu);
    shared.runners.insert_or_assign(device.id, runner);
  }
  return std::make_unique<RunnerListener>(std::move(runner));
}

class NodeDriver final : public sources::Driver, public sources::Writer {
 public:
  NodeDriver(std::shared_ptr<NodeShared> shared, std::unique_ptr<sources::Driver> pushed)
      : shared_(std::move(shared)), pushed_(std::move(pushed)) {}

  void Close() override { pushed_->Close(); }
  void Start(const base::Context& ctx, sources::Emit emit) override {
    pushed_->Start(ctx, std::move(emit));
  }
  std::vector<device::Status> Status() override { return pushed_->Status(); }

  base::Status Write(const base::Context& ctx, const sources::WriteRequest& request) override {
    if (base::AsciiLower(base::TrimSpace(request.tag.source.path)) != "command") {
      return base::Fail(base::Error::Wrap(
          fmt::format("{}: a sequence or script takes commands on its command tag only",
                      sources::ReadOnlyError().Message()),
          sources::ReadOnlyError()));
    }
    std::shared_ptr<Runner> runner;
    {
      std::lock_guard lock(shared_->mu);
      if (auto it = shared_->runners.find(request.tag.source.deviceId);
          it != shared_->runners.end()) {
        runner = it->second;
      }
    }
    if (!runner) return base::Fail("it is not running");
    return runner->Start(request.value, kFromCommandTag, ctx.RequestId());
  }

 private:
  std::shared_ptr<NodeShared> shared_;
  std::unique_ptr<sources::Driver> pushed_;
};

}  // namespace

base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    std::string_view kind, const project::Project& project,
    const std::vector<project::Device>& devices, const sources::Deps& deps, Execute execute) {
  if (deps.tags == nullptr) {
    return base::Failf("the tag store is not available to a {} in this runtime", kind);
  }
  auto shared = std::make_shared<NodeShared>();
  shared->kind = std::string(kind);
  shared->store = deps.tags;
  if (deps.writeAs) shared->write = deps.writeAs("sequence");
  shared->logf = deps.logf;
  shared->names = std::make_shared<const TagNames>(NamesOf(project));
  shared->deviceOf = std::shared_ptr<const DeviceOf>(shared->names, &shared->names->deviceOf);
  shared->clock = deps.clock;
  shared->lock = deps.services.Get<Interlock>();
  if (!shared->lock) shared->lock = NewInterlock();
  shared->execute = std::move(execute);

  const bool script = kind == kScriptKind;
  sources::PushedSpec<NoSettings> spec{
      .name = std::string(kind),
      .bind = [shared](const sources::Configured<NoSettings>& d, const std::vector<project::Tag>&)
          -> base::Result<std::unique_ptr<sources::Listener>> { return Bind(*shared, d.device); },
      .key =
          [script](const project::Tag& t) {
            return script ? ParseScriptPath(t.source.path) : ParsePath(t.source.path);
          },
      .link = [script](const sources::Configured<NoSettings>& d) -> std::string {
        if (script) return "script";
        return fmt::format("sequence of {} steps",
                           d.device.sequence ? d.device.sequence->steps.size() : 0);
      },
      .noWatchdog = true,
  };
  std::vector<sources::Configured<NoSettings>> configured;
  configured.reserve(devices.size());
  for (const project::Device& d : devices) configured.push_back({d, NoSettings{}});
  auto pushed = sources::NewPushed(spec, project, configured, deps);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return std::make_unique<NodeDriver>(std::move(shared), std::move(*pushed));
}

}  // namespace tarveloquin::protocols::sequence
