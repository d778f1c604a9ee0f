// The tag's way from a driver's reading to its engineering value, shared by ingest, the
// calculator, writes and test reads.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "project/tag.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::engine {

struct Engineering {
  tags::AnyValue value;
  bool clamped = false;  // a clamp step changed the value: it is stored as UNCERTAIN
};

// A reading that is a NaN or infinite number (a meter's NaN, a driver's scaler that overflowed):
// the device gave no number. Ingest stores it as BAD with this text and logs it once; it is never
// a configuration error.
inline constexpr std::string_view kReadingNotFinite = "the reading is not a finite number";

// True when the tag has nothing to apply (no scale, offset or steps): ApplyTransforms gives the
// reading back as it is, failing only a NaN or infinite number.
bool PassesAsRead(const project::Tag& tag);

// The tag's scaling and transform steps applied to a reading. Integers are scaled as 64-bit
// floats, but keep their kind when the tag has nothing to apply (no scale, offset or steps); a
// reading the steps cannot take (null, a list, an object) passes through a chain that leaves it
// as it is. A NaN or infinite reading fails first, with kReadingNotFinite;
// otherwise fails like transform::Apply, also for a NaN or infinite result.
base::Result<Engineering> ApplyTransforms(const tags::AnyValue& raw, const project::Tag& tag);

}  // namespace tarveloquin::engine
