#include "engine/ingest.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "diag/log_fn.hpp"
#include "engine/engine.hpp"
#include "transform/steps.hpp"

namespace tarveloquin::engine {

bool FiniteReading(const tags::AnyValue& raw) {
  const double* d = raw.Double();
  return d == nullptr || std::isfinite(*d);
}

bool PassesAsRead(const project::Tag& tag) {
  return (tag.scale == 0 || tag.scale == 1) && tag.offset == 0 && tag.transforms.empty();
}

base::Result<Engineering> ApplyTransforms(const tags::AnyValue& raw, const project::Tag& tag) {
  using Kind = tags::AnyValue::Kind;
  if (!FiniteReading(raw)) {
    return base::Fail(base::Error(std::string(kReadingNotFinite), &kNotFinite));
  }
  if (PassesAsRead(tag)) return Engineering{raw, false};
  transform::Value in;
  switch (raw.GetKind()) {
    case Kind::kBool:
      in = *raw.Bool();
      break;
    case Kind::kInt:
      in = static_cast<double>(*raw.Int());
      break;
    case Kind::kUint:
      in = static_cast<double>(*raw.Uint());
      break;
    case Kind::kDouble:
      in = *raw.Double();
      break;
    case Kind::kText:
      in = *raw.Text();
      break;
    default:
      break;  // none: the steps see no value
  }
  auto applied = transform::Apply(std::move(in), tag);
  if (!applied) return base::Fail(std::move(applied.error()));
  Engineering out{.clamped = applied->clamped};
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.value = raw;  // nothing the steps could change
        } else {
          out.value = tags::AnyValue(std::move(v));
        }
      },
      applied->value);
  return out;
}

void Engine::Ingest(const project::Tag& tag, tags::Value value, tags::Store::Place* place,
                    std::uint32_t tagIndex, bool plain) {
  IngestTaken(tag, std::move(value), place, tagIndex, plain);
}

void Engine::IngestTaken(const project::Tag& tag, tags::Value&& value, tags::Store::Place* place,
                         std::uint32_t tagIndex, bool plain) {
  value.tagIndex = tagIndex;
  if (!value.quality.Usable()) {
    tags_.SetQuality(value.tagId, value.quality, value.error);
    return;
  }
  if (!FiniteReading(value.value)) {
    // A meter's NaN, or a scaler that overflowed in the driver: the device gave no number, and
    // the configuration is not at fault.
    RefuseNotFinite(tag, value);
    return;
  }
  if (!plain) {
    auto applied = ApplyTransforms(value.value, tag);
    if (!applied) {
      tags_.SetQuality(value.tagId, tags::kConfigError, applied.error().Message());
      return;
    }
    value.value = std::move(applied->value);
    if (applied->clamped) value.quality = tags::kUncertain;
  }
  if (place != nullptr) {
    tags_.Update(value, *place);  // copied: the driver may reuse its value object
  } else {
    tags_.Update(std::move(value));
  }
}

void Engine::RefuseNotFinite(const project::Tag& tag, const tags::Value& value) {
  // Said once for each time the tag falls into it: a meter that keeps answering NaN would
  // otherwise fill the log at its polling rate.
  auto before = tags_.Get(value.tagId);
  const bool known = before && before->quality == tags::kBad && before->error == kReadingNotFinite;
  tags_.SetQuality(value.tagId, tags::kBad, kReadingNotFinite);
  if (known) return;
  diag::Logf(logf_, "warning",
             "tag {}: the device's reading {} is not a finite number; the tag is BAD until it "
             "reads a number again",
             base::Quote(tag.name.empty() ? value.tagId : tag.name.str()),
             tags::FormatValue(value.value));
}

}  // namespace tarveloquin::engine
