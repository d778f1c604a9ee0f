// The "pid" source kind: its form and its driver, registered at program start (its description is
// in description.cpp). A loop is a listener of the generic pushed driver; the engine hands it the
// tag value store to read and its write bound to the origin "pid".
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "protocols/pid/loop.hpp"
#include "protocols/pid/path.hpp"
#include "sources/pushed.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::pid {
namespace {

// A loop reads nothing of its device beyond the PID settings the device record carries.
struct LoopSettings {};

using Configured = sources::Configured<LoopSettings>;

sources::PushedSpec<LoopSettings> SpecFor(const sources::Deps& deps) {
  sources::PushedSpec<LoopSettings> spec;
  spec.name = std::string(kProtocol);
  spec.bind =
      [reader = deps.tags, write = deps.writeAs ? deps.writeAs(kProtocol) : nullptr,
       dataDir = deps.dataDir, logf = deps.logf, clock = deps.clock](
          const Configured& d,
          const std::vector<project::Tag>&) -> base::Result<std::unique_ptr<sources::Listener>> {
    if (!d.device.pid) return base::Failf("device {} has no PID loop", base::Quote(d.device.name));
    auto state = StatePath(dataDir, d.device.id);
    if (!state) {
      diag::Logf(logf, "warning", "pid {}: the loop keeps no state file: {}", d.device.name,
                 state.error().Message());
    }
    return std::make_unique<Loop>(d.device,
                                  LoopDeps{.reader = reader,
                                           .write = write,
                                           .state = state.value_or(std::filesystem::path()),
                                           .logf = logf,
                                           .clock = clock});
  };
  spec.key = [](const project::Tag& t) { return ParsePath(t.source.path); };
  spec.link = [](const Configured& d) {
    return fmt::format(
        "PID loop every {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(EffectiveCycle(d.device)).count());
  };
  spec.silence = [](const Configured& d) { return SilenceOf(d.device); };
  return spec;
}

base::Result<std::unique_ptr<sources::Driver>> MakeDriver(const project::Project& project,
                                                          std::vector<Configured> devices,
                                                          const sources::Deps& deps) {
  if (deps.tags == nullptr) {
    return base::Fail("the tag store is not available to PID loops in this runtime");
  }
  return sources::NewPushed(SpecFor(deps), project, devices, deps);
}

adapter::Field NumberField(std::string key, std::string label, std::optional<base::Json> def,
                           bool required = false) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "number",
          .required = required,
          .defaultValue = std::move(def)};
}

adapter::Field SelectField(std::string key, std::string label, std::string def,
                           std::vector<std::string> options) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "select",
          .defaultValue = base::Json(std::move(def)),
          .options = std::move(options)};
}

adapter::Descriptor Describe() {
  return {
      .name = std::string(kProtocol),
      .title = "PID loop",
      .version = "1.0.0",
      .description =
          "The editor's PID node: a software PID controller on a fixed cycle (standard form, "
          "derivative on the measurement, anti-windup, bumpless transfer, fail-safe on a lost PV). "
          "Its tags are its output (cv), status and control error; its output is written to the "
          "device tags wired from it. For slow, supervisory loops where no PLC exists, not for "
          "safety functions or fast loops.",
      .capabilities = {.connect = true, .read = true, .write = true, .subscribe = true},
      .configSchema = {
          NumberField("kp", "Gain (Kp)", std::nullopt, true),
          NumberField("ti", "Integral time (s, 0 = off)", std::nullopt),
          NumberField("td", "Derivative time (s, 0 = off)", std::nullopt),
          SelectField("action", "Action", "reverse", {"reverse", "direct"}),
          NumberField("cycleMs", "Cycle (ms)", 1000),
          NumberField("cvMin", "Output minimum", 0),
          NumberField("cvMax", "Output maximum", 100),
          SelectField("failsafe", "On a lost PV", "hold", {"hold", "value"}),
          NumberField("pvTimeoutMs", "PV timeout (ms)", 5000),
      }};
}

const bool kRegistered =
    base::MustRegister(sources::RegisterWith(sources::DriverKind<LoopSettings>{
        .addressing = sources::Addressing::kText,
        .protocols = {std::string(kProtocol)},
        .parse = [](const project::Device&) -> base::Result<LoopSettings> { return {}; },
        .make = MakeDriver})) &&
    base::MustRegister(sources::MarkEventDriven({std::string(kProtocol)})) &&
    base::MustRegister(adapter::RegisterSource(Describe()));

}  // namespace
}  // namespace tarveloquin::protocols::pid
