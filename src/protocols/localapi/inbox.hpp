// The hand-over point between the local API's publish route and the "local-api" source: the
// engine makes one Inbox per run and files it in the sources' services; the source's listener
// attaches its device to it while the run lasts, and every published value becomes a sample of
// that device.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "diag/log_fn.hpp"
#include "engine/deps.hpp"
#include "project/project.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::localapi {

// A device takes at most this many published names that none of its configured tags carries, per
// run: a program that publishes ever new names cannot grow the design without bound.
inline constexpr std::size_t kMaxNewNames = 10000;

// Safe for use from several tasks: publishing runs on the local API's request tasks, attach and
// detach on the source's listener task. The deliver function is called with no lock held, so a
// detach may race with a publish already past its look at the attachment: that publish still
// delivers its one sample, and the detach waits for it.
class Inbox : public engine::LocalApiInbox {
 public:
  // True between an Attach and the next Detach.
  bool Open() override;

  // Hands one value to the attached source as a sample keyed by `name` as given, proposing a tag
  // "<device id>:<trimmed name>" (data type "bool", "float64" or "ascii" by the value) for a name
  // no configured tag carries. Fails when the name is not acceptable (CheckName), when the value
  // is not a number, boolean or text, when no source is attached, or when the device has taken
  // kMaxNewNames new names this run.
  base::Status Publish(std::string_view name, const base::Json& value) override;

  // Makes `device` the receiver of every published value, in place of any earlier one.
  // `configured` are the keys of the device's configured tags, which never count as new names;
  // `logf` is told once per device when its new names run out.
  void Attach(sources::Deliver deliver, project::Device device, std::set<std::string> configured,
              diag::LogFn logf);
  // Ends the attachment, whoever made it; the device stays recorded. Harmless twice. Returns once
  // no published value is still being delivered, so the listener may let its deliver function go.
  // Never called from within a delivery.
  void Detach();

 private:
  // Whether `name` may go to `deviceId` as a key no configured tag carries; counts it when new.
  // The caller holds mu_. Sets `warn` when this refusal is the device's first.
  bool AdmitNewName(const std::string& deviceId, std::string_view name, bool& warn);
  void DeliveryEnded();

  std::mutex mu_;
  sources::Deliver deliver_;                                        // guarded by mu_
  project::Device device_;                                          // guarded by mu_
  std::shared_ptr<const std::set<std::string, std::less<>>> keys_;  // guarded by mu_
  diag::LogFn logf_;                                                // guarded by mu_
  // The new names each device took this run, and the devices told they have no more.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> newNames_;  // mu_
  std::set<std::string, std::less<>> warned_;                                        // mu_
  int delivering_ = 0;            // deliveries in progress; guarded by mu_
  std::condition_variable idle_;  // delivering_ fell to zero
};

// The tag proposed for a published name that no configured tag carries.
project::Tag ProposedTag(const project::Device& device, std::string_view name,
                         const base::Json& value);

}  // namespace tarveloquin::protocols::localapi
