// The "websocket" destination's configuration: its form, how it is read and what validation says
// of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/descriptor.hpp"
#include "adapter/records.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::protocols::websocket {

inline constexpr std::string_view kKind = "websocket";
inline constexpr int kMaxClientsLimit = 1000;

struct Config {
  std::string listen = "127.0.0.1:8790";
  std::string path = "/ws";  // begins with "/" once read
  std::string auth = "none";
  std::string allowedOrigins;
  std::int64_t maxClients = 20;  // below 1 becomes 20
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

// The defaults with what `config` sets over them; fails with a ConfigDecodeError.
base::Result<Config> Parse(const base::Json& config);
// The findings on a configuration that reads, in the order validation checks them.
std::vector<adapter::Issue> Validate(const Config& config);

adapter::Descriptor Describe();

}  // namespace tarveloquin::protocols::websocket
