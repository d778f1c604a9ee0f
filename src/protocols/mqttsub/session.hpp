// The "mqtt-in" source: one subscription per device, whose messages become tag values (whole
// payloads or fields of JSON objects, or tags of their own under a wildcard filter with no tags),
// writes to the devices the node is wired to (command topics, answered on "<topic>/result") and
// publications of the results of its sequence and script devices (outcome topics).
//
// A Session is one device's connection attempt, the generic pushed driver's listener: the
// framework binds a new one for every attempt (so each has a fresh client, fresh warning times and
// fresh outcome times) and reconnects with its back-off when Run returns an error. A connection
// that did not hold (not made, refused its subscription, or lost soon after: another client with
// the same identifier taking the session, above all) ends Run with sources::kLinkNotHeld, so the
// back-off goes on rather than starting over.
//
// Tasks: Run on the framework's listener task; messages on the MQTT library's receiving thread,
// which delivers samples itself but neither waits nor calls the client: commands and their
// replies run on the session's workers, the commands to one tag one after another; results are
// published on whatever task stores them in the tag store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "project/project.hpp"
#include "protocols/mqtt/client.hpp"
#include "protocols/mqttsub/kept_text.hpp"
#include "protocols/mqttsub/path.hpp"
#include "protocols/mqttsub/wiring.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::mqttsub {

// The most topics a device turns into tags of their own in one run.
inline constexpr std::size_t kMaxDiscovered = 10000;

// "ssl" with TLS, else "tcp", "://", the host trimmed, ":" and the port (below 1: 8883 with TLS,
// 1883 without).
std::string BrokerUrl(const project::Device& device);
// The client identifier: the device's trimmed clientId, or "tarveloquin-gateway-in-<device id>".
std::string ClientIdOf(const project::Device& device);

// The topics a device has turned into tags in this run (shared by its sessions), bounded by
// kMaxDiscovered.
struct Discovered;

// What the sessions of one device share for the run.
struct DeviceShare {
  std::shared_ptr<const Wiring> wiring;
  std::shared_ptr<Discovered> discovered;
  std::shared_ptr<KeptText> text;
};
// `run` counts the text of every device of the run; a share of its own when null.
DeviceShare ShareFor(const project::Project& project, const project::Device& device,
                     std::shared_ptr<RunText> run = nullptr);

// Builds a session for one attempt: checks the filter and the tags' addresses and makes the
// client (not yet connected).
base::Result<std::unique_ptr<sources::Listener>> NewSession(const project::Device& device,
                                                            const std::vector<project::Tag>& tags,
                                                            const DeviceShare& share,
                                                            const sources::Deps& deps);

// The driver of the kind over `devices`.
base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, const std::vector<project::Device>& devices,
    const sources::Deps& deps);

}  // namespace tarveloquin::protocols::mqttsub
