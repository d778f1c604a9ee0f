// The figures on Linux. Host processor times come from the "cpu" line of procfs stat in clock
// ticks; only their ratios are used.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "health/system_probe.hpp"

namespace tarveloquin::health {

namespace {

// The value of a "Key:   123 kB" line of a procfs file, in the file's own unit.
std::optional<std::uint64_t> FieldOf(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != ':') {
      continue;
    }
    std::size_t at = line.find_first_not_of(" \t", key.size() + 1);
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(line.data() + at, line.data() + line.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

class ProcfsProbe final : public SystemProbe {
 public:
  explicit ProcfsProbe(std::filesystem::path proc) : proc_(std::move(proc)) {}

  base::Duration ProcessTime() override {
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) return base::Duration::zero();
    auto tv = [](const timeval& t) {
      return base::seconds(t.tv_sec) + base::microseconds(t.tv_usec);
    };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
  }

  std::optional<HostTimes> ReadHostTimes() override {
    std::ifstream in(proc_ / "stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    std::uint64_t v[8] = {};
    for (auto& x : v) {
      if (!(in >> x)) return std::nullopt;
    }
    HostTimes t;
    t.idle = v[3] + v[4];
    for (auto x : v) t.total += x;
    return t;
  }

  std::optional<HostMemory> ReadHostMemory() override {
    auto total = FieldOf(proc_ / "meminfo", "MemTotal");
    auto available = FieldOf(proc_ / "meminfo", "MemAvailable");
    if (!total || !available) return std::nullopt;
    return HostMemory{*total * 1024, *available * 1024};
  }

  DiskSpace ReadDisk(const std::filesystem::path& path) override {
    struct statvfs fs {};
    if (path.empty() || ::statvfs(path.c_str(), &fs) != 0) return {};
    return DiskSpace{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                     static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize};
  }

  ProcessMemory ReadProcessMemory() override {
    struct mallinfo2 mi = ::mallinfo2();
    // The arenas and the mmapped blocks are what malloc holds from the kernel; in-use chunks and
    // the mmapped blocks (each one a live allocation) are the live heap.
    return ProcessMemory{mi.arena + mi.hblkhd, mi.uordblks + mi.hblkhd};
  }

  int Threads() override {
    auto n = FieldOf(proc_ / "self" / "status", "Threads");
    return n ? static_cast<int>(*n) : 0;
  }

  int LogicalProcessors() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
  }

 private:
  std::filesystem::path proc_;
};

}  // namespace

std::unique_ptr<SystemProbe> NewSystemProbe(const std::filesystem::path& proc) {
  return std::make_unique<ProcfsProbe>(proc);
}

}  // namespace tarveloquin::health
