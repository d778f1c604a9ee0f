#include "health/sampler.hpp"

#include <algorithm>

namespace tarveloquin::health {

namespace {

// Less than this between two readings keeps the previous percentages.
constexpr base::Duration kMinCpuInterval = base::nanoseconds(499'999'999);

double Megabytes(std::uint64_t bytes) { return Tenths(static_cast<double>(bytes) / 1e6); }

}  // namespace

Sampler::Sampler(std::filesystem::path dataDir)
    : Sampler(std::move(dataDir), base::SystemClock(), NewSystemProbe()) {}

Sampler::Sampler(std::filesystem::path dataDir, base::Clock& clock,
                 std::unique_ptr<SystemProbe> probe)
    : clock_(clock),
      probe_(std::move(probe)),
      dir_(std::move(dataDir)),
      started_(clock.Now()),
      startedMono_(clock.Steady()) {
  lastWall_ = startedMono_;
  lastCpu_ = probe_->ProcessTime();
  if (auto host = ReadHost()) {
    hostBusy_ = host->busy;
    hostTotal_ = host->total;
  }
}

std::optional<Sampler::HostReading> Sampler::ReadHost() {
  auto t = probe_->ReadHostTimes();
  if (!t || t->total < t->idle || t->total == 0) return std::nullopt;
  return HostReading{t->total - t->idle, t->total};
}

Resources Sampler::Sample() {
  std::lock_guard lock(mu_);
  base::Instant now = clock_.Steady();
  base::Duration cpu = probe_->ProcessTime();

  base::Duration elapsed = now - lastWall_;
  if (elapsed > kMinCpuInterval) {
    lastPct_ = std::chrono::duration<double>(cpu - lastCpu_).count() /
               std::chrono::duration<double>(elapsed).count() * 100;
    lastCpu_ = cpu;
    lastWall_ = now;
    if (auto host = ReadHost()) {
      if (hostTotal_ >= host->total || host->busy < hostBusy_) {
        hostPct_ = 0;
      } else {
        hostPct_ = std::min(100.0, static_cast<double>(host->busy - hostBusy_) /
                                       static_cast<double>(host->total - hostTotal_) * 100);
      }
      hostBusy_ = host->busy;
      hostTotal_ = host->total;
    }
  }

  ProcessMemory mem = probe_->ReadProcessMemory();
  DiskSpace disk = probe_->ReadDisk(dir_);

  Resources r;
  r.cpuPercent = Tenths(lastPct_);
  r.memoryMb = Megabytes(mem.obtained);
  r.heapMb = Megabytes(mem.live);
  r.threads = std::max(1, probe_->Threads());
  r.diskFreeMb = Megabytes(disk.available);
  r.diskTotalMb = Megabytes(disk.total);
  r.numCpu = probe_->LogicalProcessors();
  r.os = BuildOs();
  r.arch = BuildArch();
  r.toolchain = BuildToolchain();
  r.uptimeSec = std::chrono::duration_cast<base::seconds>(now - startedMono_).count();
  r.startedAt = base::FormatRfc3339(started_.Utc());
  if (disk.total != 0) {
    r.diskUsedPercent =
        Tenths(static_cast<double>(disk.total - std::min(disk.available, disk.total)) /
               static_cast<double>(disk.total) * 100);
  }

  // A fresh reading only tells whether the machine's times can be read now; it is not kept.
  if (ReadHost()) {
    r.hostKnown = true;
    r.hostCpuPercent = Tenths(hostPct_);
  }
  if (auto hm = probe_->ReadHostMemory(); hm && hm->total != 0 && hm->total >= hm->available) {
    r.hostKnown = true;
    r.hostMemUsedPercent = Tenths(static_cast<double>(hm->total - hm->available) /
                                  static_cast<double>(hm->total) * 100);
    r.hostMemTotalMb = Megabytes(hm->total);
  }
  return r;
}

std::unique_ptr<Sampler> NewSampler(std::filesystem::path dataDir) {
  return std::make_unique<Sampler>(std::move(dataDir));
}

}  // namespace tarveloquin::health
