// The registry entry of a polled driver whose devices may share serial lines: every device's
// Config gets the run's table of lines (`Config::lines`) before the generic poller is made, so
// devices on one port share it with each other and with the other serial drivers of the run.
// `prepare`, when set, then fills in whatever else a device's Config takes from the run (the
// run's clock, say). The driver registers linkstream::FileLines as its run service as well.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::linkstream {

template <typename Config, typename Address>
sources::DriverKind<Config> LinePolledKind(
    std::string protocol, std::function<base::Result<Config>(const project::Device&)> parse,
    sources::PolledSpec<Config, Address> spec,
    std::function<void(Config&, const sources::Deps&)> prepare = {}) {
  sources::DriverKind<Config> kind;
  kind.addressing = sources::Addressing::kText;
  kind.protocols = {std::move(protocol)};
  kind.parse = std::move(parse);
  kind.make = [spec = std::move(spec), prepare = std::move(prepare)](
                  const project::Project& project, std::vector<sources::Configured<Config>> devices,
                  const sources::Deps& deps) {
    auto lines = LinesOf(deps.services);
    for (auto& d : devices) {
      d.config.lines = lines;
      if (prepare) prepare(d.config, deps);
    }
    return sources::NewPolled(spec, project, std::move(devices), deps);
  };
  return kind;
}

// The registry entry of a word driver whose devices may share serial lines.
template <typename Client, typename Config, typename Item>
sources::DriverKind<Config> LinePolledWords(const WordDriver<Client, Config, Item>& d) {
  auto polled = PolledWords(d);
  return LinePolledKind<Config, Item>(std::string(d.protocol), std::move(polled.parse),
                                      std::move(polled.spec));
}

}  // namespace tarveloquin::protocols::linkstream
