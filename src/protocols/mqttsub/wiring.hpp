// What an "mqtt-in" device is wired to in the design: the tags its command topics write to and the
// topics the results of its sequence and script devices are published on. Built from the design
// when the driver is made; it does not change while the run lasts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "project/project.hpp"

namespace tarveloquin::protocols::mqttsub {

struct WriteTarget {
  project::Tag tag;
  project::Device device;
};

struct Wiring {
  // Command topic without the filter's fixed part -> target. Every target is filed twice:
  // "<device name>/<tag name>" (each a topic level) and "<device id>/<tag id>".
  std::map<std::string, WriteTarget, std::less<>> writes;
  // Identifier of a sequence's or script's "result" tag -> its outcome topic
  // "<prefix><device name>/outcome".
  std::map<std::string, std::string, std::less<>> outcomes;

  // Number of targets (each is filed under two topics).
  std::size_t Targets() const { return writes.size() / 2; }
};

// The wiring of `device` (its writeDevices) in `project`; `prefix` is its filter's fixed part.
Wiring WiringOf(const project::Project& project, const project::Device& device,
                std::string_view prefix);

// A design name as one topic level: trimmed, every blank, "#", "&", "+", "/", "?" and backslash
// made "_" (the rule published topics use).
std::string TopicName(std::string_view name);

}  // namespace tarveloquin::protocols::mqttsub
