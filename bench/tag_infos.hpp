// The served tags of a server destination's benchmark: `count` numbers in devices of 100.
#pragma once

#include <string>
#include <vector>

#include "adapter/records.hpp"

namespace tarveloquin::bench {

inline std::vector<adapter::TagInfo> TagInfos(int count) {
  std::vector<adapter::TagInfo> tags;
  for (int i = 0; i < count; ++i) {
    tags.push_back({.id = "tag-" + std::to_string(i),
                    .name = "Value " + std::to_string(i % 100),
                    .device = "Device " + std::to_string(i / 100),
                    .unit = "bar",
                    .dataType = "float64"});
  }
  return tags;
}

}  // namespace tarveloquin::bench
