// What the texts an "mqtt-in" device's tags hold may cost. Each tag keeps the last value of its
// topic, and anyone who may publish under the filter chooses how long a text is and, under a
// wildcard, on how many topics: without a bound, a few long texts on new topics keep hundreds of
// megabytes. A device takes texts up to the length of its own setting, and keeps at most
// kDeviceText bytes of text over all its topics; the devices of a run together at most kRunText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "project/device.hpp"

namespace tarveloquin::protocols::mqttsub {

// The device's own setting: the longest text a message may give one of its tags, in KiB.
inline constexpr std::string_view kTextKiBKey = "mqttTextKiB";
inline constexpr std::int64_t kDefaultTextKiB = 256;
// What one device's tags keep of text together, and the devices of a run.
inline constexpr std::size_t kDeviceText = std::size_t{16} << 20;
inline constexpr std::size_t kRunText = std::size_t{64} << 20;

// The longest text of the device in bytes: its setting in KiB, kDefaultTextKiB when unset or
// below 1, and never more than kDeviceText.
std::size_t LongestText(const project::Device& device);

// The bytes of text kept by the devices of a run.
class RunText {
 public:
  explicit RunText(std::size_t limit = kRunText) : limit_(limit) {}
  // Adds `more` and takes away `less` when the sum stays within the limit; false otherwise.
  bool Move(std::size_t less, std::size_t more);
  std::size_t Used() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;  // guarded by mu_
};

// The text one device's keys hold, shared by its sessions for the run. Safe to call from several
// tasks at once.
class KeptText {
 public:
  enum class Verdict { kKept, kTooLong, kDeviceFull, kRunFull };

  KeptText(std::size_t longest, std::shared_ptr<RunText> run, std::size_t limit = kDeviceText)
      : longest_(longest), limit_(limit), run_(std::move(run)) {}
  ~KeptText();
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;

  // A new value for `key`: a text of `bytes` (nullopt for any other value, which holds nothing).
  // Kept, it replaces what the key held; refused, the key keeps what it had.
  Verdict Take(const std::string& key, std::optional<std::size_t> bytes);

  std::size_t Longest() const { return longest_; }
  std::size_t Limit() const { return limit_; }
  std::size_t Used() const;

 private:
  const std::size_t longest_;
  const std::size_t limit_;
  const std::shared_ptr<RunText> run_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> byKey_;  // guarded by mu_: texts only
  std::size_t used_ = 0;                                // guarded by mu_
};

}  // namespace tarveloquin::protocols::mqttsub
