#include "timesync/status.hpp"

#include <fmt/format.h>

#include <tuple>

#include "base/json.hpp"
#include "base/record.hpp"

namespace tarveloquin::timesync {

namespace {

namespace record = base::record;

constexpr auto kStatusFields = std::tuple{
    record::Always("state", &Status::state),       record::IfSet("server", &Status::server),
    record::Always("offsetMs", &Status::offsetMs), record::IfSet("checkedAt", &Status::checkedAt),
    record::IfSet("setAt", &Status::setAt),        record::Always("sets", &Status::sets),
    record::Always("setClock", &Status::setClock), record::IfSet("message", &Status::message),
};

}  // namespace

base::Json ToJson(const Status& s) { return record::Write(s, kStatusFields); }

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
