// One reading of the gateway process and the machine it runs on, as the health views, the
// updater's check-in and the fleet link send it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_fwd.hpp"

namespace tarveloquin::health {

// Sizes are megabytes of 1,000,000 bytes; every float is rounded to one decimal (Tenths).
struct Resources {
  double cpuPercent = 0;          // process processor use since the previous reading, % of one CPU
  double memoryMb = 0;            // memory the allocator has obtained from the system
  double heapMb = 0;              // memory held by live allocations
  int threads = 1;                // running threads of the process, at least 1
  double diskFreeMb = 0;          // space of the data directory's volume available to the process
  double diskTotalMb = 0;         // size of that volume
  double diskUsedPercent = 0;     // (total - available) / total * 100; 0 when the total is 0
  int numCpu = 0;                 // logical processors
  std::string os;                 // operating-system word of the build
  std::string arch;               // architecture word of the build
  std::string toolchain;          // the runtime version of the build, as the version line has it
  std::int64_t uptimeSec = 0;     // whole seconds since the sampler was made
  std::string startedAt;          // when the sampler was made, "2026-01-02T03:04:05Z"
  bool hostKnown = false;         // machine times or memory could be read in this sample
  double hostCpuPercent = 0;      // machine processor use since the previous reading, 0..100
  double hostMemUsedPercent = 0;  // (physical - available) / physical * 100
  double hostMemTotalMb = 0;      // physical memory

  bool operator==(const Resources&) const = default;
};

// {"cpuPercent", "memoryMb", "heapMb", "threads", "diskFreeMb", "diskTotalMb", "diskUsedPercent",
//  "numCpu", "os", "arch", "toolchain", "uptimeSec", "startedAt", "hostKnown", "hostCpuPercent",
//  "hostMemUsedPercent", "hostMemTotalMb"} in this order.
base::Json ToJson(const Resources& r);

// One decimal place: times 10, plus 0.5, fraction dropped, divided by 10.
double Tenths(double value);

// The build's words: "linux", the architecture ("amd64", "arm64", ...) and the runtime version,
// the same text the program's version line shows ("gcc12.2.0": no blank, no closing parenthesis).
std::string BuildOs();
std::string BuildArch();
std::string BuildToolchain();

}  // namespace tarveloquin::health
