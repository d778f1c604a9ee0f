#include "engine/ingest.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include "engine/engine.hpp"
#include "transform/steps.hpp"

namespace tarveloquin::engine {

namespace {

constexpr std::string_view kNotFinite = "result is not a finite number";

bool Finite(const tags::AnyValue& v) {
  const double* d = v.Double();
  return d == nullptr || std::isfinite(*d);
}

}  // namespace

bool PassesAsRead(const project::Tag& tag) {
  return (tag.scale == 0 || tag.scale == 1) && tag.offset == 0 && tag.transforms.empty();
}

base::Result<Engineering> ApplyTransforms(const tags::AnyValue& raw, const project::Tag& tag) {
  using Kind = tags::AnyValue::Kind;
  if (PassesAsRead(tag)) {
    if (!Finite(raw)) return base::Fail(std::string(kNotFinite));
    return Engineering{raw, false};
  }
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
  if (plain) {
    // What ApplyTransforms does for such a tag, without reading the tag or copying the value.
    if (!Finite(value.value)) {
      tags_.SetQuality(value.tagId, tags::kConfigError, kNotFinite);
      return;
    }
  } else {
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

}  // namespace tarveloquin::engine
