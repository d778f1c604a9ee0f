// The "ge-egd" driver: one UDP listener per device on the generic pushed driver. Each datagram is
// decoded as an EGD exchange, and each tag's cut of that exchange's data (its octets from the
// tag's offset, as wide as its data type) becomes a sample keyed "exchange@offset". Any sender
// is accepted; a second producer of one exchange id is logged once, since their values mix.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "diag/log_fn.hpp"
#include "project/device.hpp"
#include "project/project.hpp"
#include "protocols/egd/address.hpp"
#include "protocols/egd/frames.hpp"
#include "sources/driver.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::egd {

inline constexpr std::uint16_t kDefaultPort = 18246;
// One buffer of this size serves every datagram of a listener.
inline constexpr std::size_t kReceiveBuffer = 2048;

struct Config {
  std::string bindAddr;  // "host:port"; host "0.0.0.0" when the device names none
};

// The bind address of a device: its host ("0.0.0.0" when empty) and port (18246 when 0).
base::Result<Config> ConfigOf(const project::Device& d);

// One tag's piece of an exchange.
struct Cut {
  std::string key;
  std::int64_t offset = 0;
  std::size_t size = 0;  // octets
};

// What a listener does with each datagram: decodes it, notes its producer and delivers a sample
// for each cut that lies wholly inside the data. Used by one task at a time.
class ExchangeSink {
 public:
  // The cuts of `tags` (their addresses and data types); an address error fails.
  static base::Result<ExchangeSink> Of(const std::vector<project::Tag>& tags, diag::LogFn logf);

  // A datagram that does not decode, or whose exchange no tag names, gives nothing.
  void Take(ByteView datagram, std::string_view source, const sources::Deliver& deliver);

 private:
  std::map<std::uint32_t, std::vector<Cut>> cuts_;
  diag::LogFn logf_;
  // The first producer of each exchange the tags name, and the exchanges already warned of.
  std::map<std::uint32_t, std::string> producers_;
  std::set<std::uint32_t> warned_;
};

// A device's listener: Run binds the UDP socket and receives under the run's context until it
// stops (woken through the socket's waiter, never by closing it).
class ExchangeListener final : public sources::Listener {
 public:
  ExchangeListener(std::string bindAddr, ExchangeSink sink)
      : addr_(std::move(bindAddr)), sink_(std::move(sink)), buf_(kReceiveBuffer) {}

  base::Status Run(const base::Context& ctx, sources::Deliver deliver) override;
  void Close() override {}  // the socket lives and ends within Run

 private:
  const std::string addr_;
  ExchangeSink sink_;
  Bytes buf_;
};

base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<Config>> devices,
    const sources::Deps& deps);

// The registry entry (registration.cpp registers it; tests build drivers from it).
sources::DriverKind<Config> EgdKind();

}  // namespace tarveloquin::protocols::egd
