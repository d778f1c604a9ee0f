#include "sources/answered.hpp"

#include "base/text.hpp"
#include "sources/driver.hpp"
#include "sources/refusal.hpp"

namespace tarveloquin::sources {

Heard HeardOf(const base::Error& err, bool linkDown) {
  // Refused credentials first: the device was heard, but the test of it does not pass.
  if (base::Is(err, kCredentialsRefused)) return Heard::kRefusedCredentials;
  if (linkDown || base::IsLostConnection(err)) return Heard::kLinkDown;
  if (base::IsTimeout(err) || base::Is(err, kUnreadAnswer)) return Heard::kSilent;
  if (base::Is(err, base::kCanceled)) return Heard::kStopped;
  return Heard::kAnswered;
}

std::string_view FailedQuality(Heard heard, bool timeoutQuality) {
  switch (heard) {
    // Refused credentials are the device's settings at fault, not an answer about the tag.
    case Heard::kRefusedCredentials:
      return tags::kConfigError;
    case Heard::kLinkDown:
      return tags::kDisconnected;
    case Heard::kSilent:
      return timeoutQuality ? tags::kTimeout : tags::kBad;
    case Heard::kStopped:
    case Heard::kAnswered:
      break;
  }
  return tags::kBad;
}

Heard HeardByQuality(const tags::Value& v) {
  if (v.quality == tags::kGood || v.quality == tags::kUncertain || v.quality == tags::kBad) {
    return Heard::kAnswered;
  }
  if (v.quality == tags::kConfigError) {
    return !v.raw.empty() || !v.value.IsNull() ? Heard::kAnswered : Heard::kRefusedCredentials;
  }
  return v.quality == tags::kTimeout ? Heard::kSilent : Heard::kLinkDown;
}

std::vector<TestReading> TestReadAnswers(Tester& tester, const base::Context& ctx,
                                         std::string_view deviceId,
                                         const std::vector<project::Tag>& tags) {
  if (auto* teller = dynamic_cast<AnswerTeller*>(&tester)) {
    return teller->TestReadAnswers(ctx, deviceId, tags);
  }
  std::vector<TestReading> out;
  for (tags::Value& v : tester.TestRead(ctx, deviceId, tags)) {
    const Heard heard = HeardByQuality(v);
    out.push_back({std::move(v), heard});
  }
  return out;
}

std::string DeviceText(std::string_view text, std::size_t maxBytes) {
  const std::string_view kept = base::CutUtf8(text, maxBytes);
  std::string out = base::EscapeControls(kept);
  if (kept.size() < text.size()) out += "...";
  return out;
}

}  // namespace tarveloquin::sources
