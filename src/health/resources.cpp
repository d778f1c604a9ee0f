#include "health/resources.hpp"

#include <fmt/format.h>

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

std::string BuildToolchain() { return base::BuildToolchain(); }

}  // namespace tarveloquin::health
