// What every destination kind's configuration reading shares: the record read over the kind's
// defaults, and the findings its validation gives.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "adapter/records.hpp"
#include "adapter/registry.hpp"
#include "base/error.hpp"
#include "base/record.hpp"

namespace tarveloquin::adapter {

// A finding of a destination's validation on the setting `field`.
inline Issue DestinationIssue(std::string_view level, std::string field, std::string message) {
  return {.level = std::string(level),
          .scope = "destination",
          .field = std::move(field),
          .message = std::move(message)};
}

// `Config`'s defaults with what `config` sets over them, read through the record `fields`; a
// configuration that does not decode fails with a ConfigDecodeError.
template <typename Config, typename Fields>
base::Result<Config> ReadConfig(const base::Json& config, const Fields& fields) {
  Config c;
  if (auto st = base::record::Read(config, "config", c, fields); !st) {
    return base::Fail(ConfigDecodeError(st.error()));
  }
  return c;
}

}  // namespace tarveloquin::adapter
