// EGD tag addresses: "exchange:offset", an exchange id and an octet offset into its data
// ("1:0", "12:20").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::egd {

inline constexpr std::string_view kProtocol = "ge-egd";

struct Addr {
  std::uint32_t exchange = 0;
  std::int64_t offset = 0;  // an offset past the largest int64 is held at it
  bool operator==(const Addr&) const = default;
};

base::Result<Addr> ParseAddr(std::string_view text);

// The sample key of an address: "exchange@offset".
std::string SampleKey(const Addr& a);

}  // namespace tarveloquin::protocols::egd
