#include "storeforward/buffer.hpp"

#include <limits>

#include "base/files.hpp"

namespace tarveloquin::storeforward {

base::Result<std::filesystem::path> BufferFolder(const std::filesystem::path& dataDir,
                                                 std::string_view destinationId) {
  if (auto st = base::SafePathComponent(destinationId); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "the destination's identifier cannot name its buffer folder"));
  }
  return dataDir / "buffer" / std::filesystem::path(destinationId);
}

Options OptionsFrom(const project::StoreForward& settings) {
  constexpr std::int64_t kMiB = 1'048'576;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  Options opts;
  if (settings.maxSizeMb > 0) {
    opts.maxBytes = settings.maxSizeMb > kMax / kMiB ? kMax : settings.maxSizeMb * kMiB;
  }
  opts.maxRecords = settings.maxRecords;
  if (settings.maxAgeMinutes > 0) {
    constexpr std::int64_t kMaxMinutes = base::Duration::max().count() / 60'000'000'000;
    opts.maxAge = settings.maxAgeMinutes > kMaxMinutes ? base::Duration::max()
                                                       : base::minutes(settings.maxAgeMinutes);
  }
  opts.overflow = settings.overflow;
  return opts;
}

base::Result<std::unique_ptr<Queue>> OpenBuffer(const std::filesystem::path& dataDir,
                                                std::string_view destinationId,
                                                const project::StoreForward& settings,
                                                base::Clock& clock) {
  auto dir = BufferFolder(dataDir, destinationId);
  if (!dir) return base::Fail(dir.error());
  return Queue::Open(*dir, OptionsFrom(settings), clock);
}

}  // namespace tarveloquin::storeforward
