// The pushed "wits0" driver: a device's settings as a collector Config, a tag's code, and a
// listener that runs the collector and hands every item of every record over as a sample.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "project/device.hpp"
#include "protocols/wits0/collector.hpp"
#include "sources/pushed.hpp"

namespace tarveloquin::protocols::wits0 {

inline constexpr std::string_view kProtocol = "wits0";

// Serial when the device names a port (8N1, 9600 baud when 0; active); else TCP, passive when
// "witsPassive" is set, `trapPort` is above 0 or the host is blank (listening on every local
// address at `port`, taking only `host`'s addresses when one is set), else active to host:port.
// Port 1200 when 0; dial time-out 30 s.
base::Result<Config> ConfigOf(const project::Device& d);
// The serial port as configured; else host:port; else "listening on :port".
std::string LinkOf(const project::Device& d);

// Runs a collector until the context ends; a serial line that stops delivering ends it with that
// error, so the framework reopens it after its back-off.
class WitsListener final : public sources::Listener {
 public:
  explicit WitsListener(Config cfg) : cfg_(std::move(cfg)) {}
  ~WitsListener() override { Close(); }
  void Close() override;
  base::Status Run(const base::Context& ctx, sources::Deliver deliver) override;

 private:
  const Config cfg_;
  std::mutex mu_;
  std::shared_ptr<Collector> c_;  // guarded by mu_
};

sources::DriverKind<Config> WitsKind();

}  // namespace tarveloquin::protocols::wits0
