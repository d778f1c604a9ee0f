#include "health/resources.hpp"

#include <fmt/format.h>
#include <gnu/libc-version.h>

#include <cmath>

#include "base/build_info.hpp"

namespace tarveloquin::health {

base::Json ToJson(const Resources& r) {
  base::Json j = base::Json::object();
  j["cpuPercent"] = r.CPUPercent;
  j["memoryMb"] = r.MemoryMB;
  j["heapMb"] = r.HeapMB;
  j["threads"] = r.Threads;
  j["diskFreeMb"] = r.DiskFreeMB;
  j["diskTotalMb"] = r.DiskTotalMB;
  j["diskUsedPercent"] = r.DiskUsedPct;
  j["numCpu"] = r.NumCPU;
  j["os"] = r.OS;
  j["arch"] = r.Arch;
  j["toolchain"] = r.Toolchain;
  j["uptimeSec"] = r.UptimeSec;
  j["startedAt"] = r.StartedAtUTC;
  j["hostKnown"] = r.HostKnown;
  j["hostCpuPercent"] = r.HostCPUPercent;
  j["hostMemUsedPercent"] = r.HostMemUsedPct;
  j["hostMemTotalMb"] = r.HostMemTotalMB;
  return j;
}

double Tenths(double value) { return std::trunc(value * 10 + 0.5) / 10; }

std::string BuildOs() { return std::string(base::kBuildOs); }

std::string BuildArch() { return std::string(base::kBuildArch); }

std::string BuildToolchain() {
#if defined(__clang__)
  std::string compiler =
      fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string compiler = "c++";
#endif
  return fmt::format("{}, glibc {}", compiler, ::gnu_get_libc_version());
}

}  // namespace tarveloquin::health
