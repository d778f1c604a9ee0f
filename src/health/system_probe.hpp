// The operating system's raw figures behind the sampler. The sampler applies the rules (what
// counts as usable, differences, percentages); a probe only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/time.hpp"

namespace tarveloquin::health {

// Processor time of the whole machine since boot, in the probe's own unit.
struct HostTimes {
  std::uint64_t idle = 0;   // idle, waiting for I/O included
  std::uint64_t total = 0;  // all time, idle included
};

struct HostMemory {
  std::uint64_t total = 0;      // physical memory, bytes
  std::uint64_t available = 0;  // available physical memory, bytes
};

struct DiskSpace {
  std::uint64_t available = 0;  // bytes the process may still use
  std::uint64_t total = 0;      // size of the volume
};

struct ProcessMemory {
  std::uint64_t obtained = 0;  // bytes the allocator has obtained from the system
  std::uint64_t live = 0;      // bytes of live allocations
};

// Readings may be taken from any task; implementations keep no state between calls.
class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  // Kernel plus user processor time of this process; 0 when it cannot be read.
  virtual base::Duration ProcessTime() = 0;
  virtual std::optional<HostTimes> ReadHostTimes() = 0;
  virtual std::optional<HostMemory> ReadHostMemory() = 0;
  // Zeros when the path's volume cannot be queried.
  virtual DiskSpace ReadDisk(const std::filesystem::path& path) = 0;
  virtual ProcessMemory ReadProcessMemory() = 0;
  // Threads of this process; 0 when unknown.
  virtual int Threads() = 0;
  virtual int LogicalProcessors() = 0;
};

// The real figures: getrusage, procfs (stat, meminfo, self/status), statvfs and mallinfo2.
// `proc` is the procfs mount to read.
std::unique_ptr<SystemProbe> NewSystemProbe(const std::filesystem::path& proc = "/proc");

}  // namespace tarveloquin::health
