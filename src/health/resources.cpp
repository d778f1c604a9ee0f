#include "health/resources.hpp"

#include <fmt/format.h>

#include <cmath>
#include <tuple>

#include "base/build_info.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace tarveloquin::health {

namespace {

namespace record = base::record;

constexpr auto kResourcesFields = std::tuple{
    record::Always("cpuPercent", &Resources::cpuPercent),
    record::Always("memoryMb", &Resources::memoryMb),
    record::Always("heapMb", &Resources::heapMb),
    record::Always("threads", &Resources::threads),
    record::Always("diskFreeMb", &Resources::diskFreeMb),
    record::Always("diskTotalMb", &Resources::diskTotalMb),
    record::Always("diskUsedPercent", &Resources::diskUsedPercent),
    record::Always("numCpu", &Resources::numCpu),
    record::Always("os", &Resources::os),
    record::Always("arch", &Resources::arch),
    record::Always("toolchain", &Resources::toolchain),
    record::Always("uptimeSec", &Resources::uptimeSec),
    record::Always("startedAt", &Resources::startedAt),
    record::Always("hostKnown", &Resources::hostKnown),
    record::Always("hostCpuPercent", &Resources::hostCpuPercent),
    record::Always("hostMemUsedPercent", &Resources::hostMemUsedPercent),
    record::Always("hostMemTotalMb", &Resources::hostMemTotalMb),
};

}  // namespace

base::Json ToJson(const Resources& r) { return record::Write(r, kResourcesFields); }

double Tenths(double value) { return std::trunc(value * 10 + 0.5) / 10; }

std::string BuildOs() { return std::string(base::kBuildOs); }

std::string BuildArch() { return std::string(base::kBuildArch); }

std::string BuildToolchain() { return base::BuildToolchain(); }

}  // namespace tarveloquin::health
