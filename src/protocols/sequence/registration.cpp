// The "sequence" and "script" logic nodes: their drivers and source descriptors, registered at
// program start (their descriptions are in description.cpp).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/sequence/driver.hpp"
#include "protocols/sequence/interlock.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

struct NodeConfig {};

sources::DriverKind<NodeConfig> Kind(std::string_view kind) {
  return {.addressing = sources::Addressing::kText,
          .protocols = {std::string(kind)},
          .parse = [](const project::Device&) -> base::Result<NodeConfig> { return NodeConfig{}; },
          .make =
              [kind = std::string(kind)](const project::Project& project,
                                         std::vector<sources::Configured<NodeConfig>> configured,
                                         const sources::Deps& deps) {
                std::vector<project::Device> devices;
                devices.reserve(configured.size());
                for (auto& c : configured) devices.push_back(std::move(c.device));
                return NewDriver(kind, project, devices, deps);
              }};
}

std::vector<adapter::Field> NodeFields() {
  return {
      {.key = "whenBusy",
       .label = "A command during a run",
       .type = "select",
       .defaultValue = base::Json("queue"),
       .options = {"queue", "ignore"}},
      {.key = "timeoutMs",
       .label = "Run timeout (ms)",
       .type = "number",
       .defaultValue = base::Json(60000)},
      {.key = "freshMs",
       .label = "Wait for a fresh value (ms)",
       .type = "number",
       .defaultValue = base::Json(5000)},
  };
}

adapter::Descriptor Describe(std::string_view name, std::string title, std::string description) {
  return {.name = std::string(name),
          .title = std::move(title),
          .version = "1.0.0",
          .description = std::move(description),
          .capabilities = {.connect = true, .read = true, .write = true, .subscribe = true},
          .configSchema = NodeFields()};
}

const bool kRegistered =
    base::MustRegister(sources::RegisterWith(Kind(kSequenceKind))) &&
    base::MustRegister(sources::RegisterWith(Kind(kScriptKind))) &&
    base::MustRegister(sources::MarkEventDriven({std::string(kSequenceKind)})) &&
    base::MustRegister(sources::MarkEventDriven({std::string(kScriptKind)})) &&
    // One interlock per run, shared by the sequence and script nodes, so nothing held survives a
    // restart of the project.
    base::MustRegister(sources::AddRunService(
        kSequenceKind, [](sources::Services& services) { services.Put(NewInterlock()); })) &&
    base::MustRegister(adapter::RegisterSource(Describe(
        kSequenceKind, "Sequence",
        "The editor's Sequence node: a list of steps a command starts. A run checks tags, writes "
        "to the devices wired from the node and waits, in order, and reports how it ended "
        "(status, step, message, result). It is started by a write to its command tag (an MQTT "
        "command topic, the local API, an OPC UA client) or by a tag wired into it. For "
        "supervisory command sequences, not for interlocks or safety functions."))) &&
    base::MustRegister(adapter::RegisterSource(Describe(
        kScriptKind, "Script",
        "The editor's Script node: custom logic as a JavaScript program the runtime runs in a "
        "sandbox, started as a Sequence is. The script has no file, network or timer access; it "
        "reads the tags wired to the node, writes only the tags on its May write list (each "
        "within its range), publishes its own outputs and waits, and a run is bounded in time, "
        "processor time and memory. It reports how each run ended (status, message, result). For "
        "supervisory logic, not for interlocks or safety functions.")));

}  // namespace
}  // namespace tarveloquin::protocols::sequence
