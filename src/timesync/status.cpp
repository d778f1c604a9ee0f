#include "timesync/status.hpp"

#include <fmt/format.h>

namespace tarveloquin::timesync {

base::Json ToJson(const Status& s) {
  base::Json j = base::Json::object();
  j["state"] = s.State;
  if (!s.Server.empty()) j["server"] = s.Server;
  j["offsetMs"] = s.OffsetMs;
  if (!s.CheckedAt.IsZero()) j["checkedAt"] = base::FormatRfc3339Nano(s.CheckedAt);
  if (!s.SetAt.IsZero()) j["setAt"] = base::FormatRfc3339Nano(s.SetAt);
  j["sets"] = s.Sets;
  j["setClock"] = s.SetClock;
  if (!s.Message.empty()) j["message"] = s.Message;
  return j;
}

double OffsetMillis(base::Duration offset) {
  std::int64_t micros = offset.count() / 1000;  // truncates toward zero
  return static_cast<double>(micros) / 1000.0;
}

std::string Describe(base::Duration offset) {
  const char* direction = offset.count() < 0 ? "ahead of" : "behind";
  // Magnitude without overflow at the most negative value.
  std::uint64_t m = offset.count() < 0 ? 0 - static_cast<std::uint64_t>(offset.count())
                                       : static_cast<std::uint64_t>(offset.count());
  constexpr std::uint64_t kMs = 1'000'000, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;
  if (m < kS) return fmt::format("{} ms {}", m / kMs, direction);
  if (m < kMin) return fmt::format("{:.1f} s {}", static_cast<double>(m) / kS, direction);
  if (m < kH) return fmt::format("{} min {} s {}", m / kMin, (m % kMin) / kS, direction);
  if (m < 48 * kH) return fmt::format("{} h {} min {}", m / kH, (m % kH) / kMin, direction);
  return fmt::format("{} days {}", m / (24 * kH), direction);
}

}  // namespace tarveloquin::timesync
