#include "protocols/localapi/inbox.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/localapi/name.hpp"

namespace tarveloquin::protocols::localapi {

project::Tag ProposedTag(const project::Device& device, std::string_view name,
                         const base::Json& value) {
  std::string trimmed(base::TrimSpace(name));
  project::Tag tag;
  tag.tagId = device.id + ":" + trimmed;
  tag.name = trimmed;
  tag.enabled = true;
  tag.source.deviceId = device.id;
  tag.source.path = trimmed;
  tag.dataType = value.is_boolean() ? "bool" : value.is_number() ? "float64" : "ascii";
  tag.scale = 1;
  tag.access = "r";
  return tag;
}

bool Inbox::Open() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(deliver_);
}

void Inbox::Attach(sources::Deliver deliver, project::Device device,
                   std::set<std::string> configured, diag::LogFn logf) {
  auto keys = std::make_shared<const std::set<std::string, std::less<>>>(configured.begin(),
                                                                         configured.end());
  std::lock_guard lock(mu_);
  deliver_ = std::move(deliver);
  device_ = std::move(device);
  keys_ = std::move(keys);
  logf_ = std::move(logf);
}

void Inbox::Detach() {
  sources::Deliver gone;
  {
    std::unique_lock lock(mu_);
    gone = std::move(deliver_);
    deliver_ = nullptr;
    // The listener's deliver function ends with its Run, which returns after this.
    idle_.wait(lock, [this] { return delivering_ == 0; });
  }
  // `gone` is destroyed here, outside the lock.
}

void Inbox::DeliveryEnded() {
  std::lock_guard lock(mu_);
  if (--delivering_ == 0) idle_.notify_all();
}

bool Inbox::AdmitNewName(const std::string& deviceId, std::string_view name, bool& warn) {
  if (keys_ && keys_->contains(name)) return true;
  auto& taken = newNames_[deviceId];
  if (taken.contains(name)) return true;
  if (taken.size() >= kMaxNewNames) {
    warn = warned_.insert(deviceId).second;
    return false;
  }
  taken.emplace(name);
  return true;
}

base::Status Inbox::Publish(std::string_view name, const base::Json& value) {
  if (auto st = CheckName(name); !st) return st;
  tags::AnyValue reading;
  if (value.is_boolean()) {
    reading = value.get<bool>();
  } else if (value.is_number()) {
    reading = value.get<double>();
  } else if (value.is_string()) {
    reading = value.get<std::string>();
  } else {
    return base::Failf("{}: the value must be a number, true/false or text", base::Quote(name));
  }

  sources::Deliver deliver;
  project::Device device;
  diag::LogFn logf;
  bool admitted = false;
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    deliver = deliver_;
    device = device_;
    logf = logf_;
    if (deliver) admitted = AdmitNewName(device.id, name, warn);
    if (admitted) ++delivering_;
  }
  if (!deliver) {
    return base::Fail(
        "the HTTP in node is not wired into an output, so published values go nowhere: wire it "
        "into one in the editor and install the new design");
  }
  if (!admitted) {
    if (warn) {
      diag::Logf(logf, "warning",
                 "local-api {}: {} new names were published this run; further new names are "
                 "refused until the next start",
                 device.name, kMaxNewNames);
    }
    return base::Failf("{} was not published: the local API takes at most {} new names per run",
                       base::Quote(name), kMaxNewNames);
  }

  struct Delivering {
    Inbox* inbox;
    ~Delivering() { inbox->DeliveryEnded(); }
  } delivering{this};
  sources::Sample sample;
  sample.key = std::string(name);
  sample.value = std::move(reading);
  sample.tag = ProposedTag(device, name, value);
  deliver(std::move(sample));
  return {};
}

}  // namespace tarveloquin::protocols::localapi
