// The loop's state file: output, integral and whether the loop was held, with the fingerprint of
// the tuning they were computed with, one JSON object per loop in the folder "pid" of the data
// directory.
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/pid/loop.hpp"

namespace tarveloquin::protocols::pid {

namespace {

// The state folder is readable by the tools that look at loops, as the state files are.
constexpr mode_t kStateDirMode = 0755;
constexpr mode_t kStateFileMode = 0644;

struct Persisted {
  std::string fingerprint;
  double cv = 0;
  double integral = 0;
  bool held = false;
};

std::optional<Persisted> DecodePersisted(std::string_view text) {
  base::Result<base::Json> parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& j = *parsed;
  const base::Json* fingerprint = base::FindKey(j, "fingerprint");
  const base::Json* cv = base::FindKey(j, "cv");
  const base::Json* integral = base::FindKey(j, "integral");
  const base::Json* held = base::FindKey(j, "held");
  const base::Json* savedAt = base::FindKey(j, "savedAt");
  if (fingerprint == nullptr || !fingerprint->is_string()) return std::nullopt;
  if (cv == nullptr || !cv->is_number() || integral == nullptr || !integral->is_number()) {
    return std::nullopt;
  }
  if (held != nullptr && !held->is_boolean()) return std::nullopt;
  if (savedAt == nullptr || !savedAt->is_string() ||
      !base::ParseRfc3339(savedAt->get<std::string>())) {
    return std::nullopt;
  }
  return Persisted{.fingerprint = fingerprint->get<std::string>(),
                   .cv = cv->get<double>(),
                   .integral = integral->get<double>(),
                   .held = held != nullptr && held->get<bool>()};
}

}  // namespace

base::Result<std::filesystem::path> StatePath(std::string_view dataDir, std::string_view deviceId) {
  if (dataDir.empty()) return std::filesystem::path();
  if (base::Status safe = base::SafePathComponent(deviceId); !safe) return base::Fail(safe.error());
  return std::filesystem::path(dataDir) / "pid" / (std::string(deviceId) + ".json");
}

std::string Fingerprint(const Params& p) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", base::FormatV(p.kp), base::FormatV(p.ti),
                     base::FormatV(p.td), p.direct, base::FormatV(p.cvMin), base::FormatV(p.cvMax),
                     base::FormatV(p.pvMin), base::FormatV(p.pvMax));
}

void Loop::Save() {
  if (state_.empty() || !ctl_) return;
  const ControllerState st = ctl_->State();
  // JSON holds no NaN or infinity: such a state is not written and the previous file stays.
  if (!std::isfinite(st.cv) || !std::isfinite(st.integral)) return;
  base::Json record = base::Json::object();
  record["fingerprint"] = Fingerprint(ctl_->Params());
  record["cv"] = st.cv;
  record["integral"] = st.integral;
  if (ctl_->Held()) record["held"] = true;
  record["savedAt"] = base::FormatRfc3339Nano(clock_.Now().Local());
  if (!base::MakeDirs(state_.parent_path(), kStateDirMode)) return;
  (void)base::WriteFileAtomic(state_, base::WriteJson(record), kStateFileMode, ".tmp");
}

bool Loop::Restore(const Params& configured) {
  if (state_.empty() || !ctl_) return false;
  base::Result<std::string> text = base::ReadFile(state_);
  if (!text) return false;
  std::optional<Persisted> saved = DecodePersisted(*text);
  if (!saved || saved->fingerprint != Fingerprint(configured)) return false;
  if (saved->held) {
    // Held at the save: only the output carries over; the next automatic step re-bases on it.
    ctl_->Init(saved->cv);
  } else {
    ctl_->Restore(saved->cv, saved->integral);
  }
  return true;
}

}  // namespace tarveloquin::protocols::pid
