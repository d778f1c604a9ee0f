// Measures the gateway process and the machine: processor load, memory, the disk of the data
// directory, uptime. Processor figures are differences between two readings, so each sampler
// keeps the previous one; every user of figures owns its own sampler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "health/resources.hpp"
#include "health/system_probe.hpp"

namespace tarveloquin::health {

class Sampler {
 public:
  // The creation time stands for the process start. Never fails.
  explicit Sampler(std::filesystem::path dataDir);
  Sampler(std::filesystem::path dataDir, base::Clock& clock, std::unique_ptr<SystemProbe> probe);
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // One reading; never fails, and may be called from several tasks at once. Processor
  // percentages are worked out again only when at least 0.5 s have passed since the last time
  // they were, so quick successive calls do not give noisy figures.
  Resources Sample();

 private:
  // Busy and total of a usable machine-times reading.
  struct HostReading {
    std::uint64_t busy = 0, total = 0;
  };
  std::optional<HostReading> ReadHost();

  // Set at construction.
  base::Clock& clock_;
  const std::unique_ptr<SystemProbe> probe_;
  const std::filesystem::path dir_;
  const base::Time started_;         // wall time, for the written start
  const base::Instant startedMono_;  // for the uptime, unmoved by clock settings

  // Guarded by mu_ (held for a whole sample, so concurrent callers see consistent differences).
  std::mutex mu_;
  base::Duration lastCpu_;
  base::Instant lastWall_;  // monotonic, so a set clock neither freezes nor skews the figures
  double lastPct_ = 0;
  std::uint64_t hostBusy_ = 0;
  std::uint64_t hostTotal_ = 0;
  double hostPct_ = 0;
};

std::unique_ptr<Sampler> NewSampler(std::filesystem::path dataDir);

}  // namespace tarveloquin::health
