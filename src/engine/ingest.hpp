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

// The finite-number rule, in one place for every path from a reading to a tag's value (ingest,
// ApplyTransforms, the test reads): a reading that is a NaN or infinite number (a meter's NaN, a
// driver's scaler that overflowed) is no number the device gave. The tag is BAD with this text,
// never a configuration error: ingest stores it so and logs it once, a test read says so.
inline constexpr std::string_view kReadingNotFinite = "the reading is not a finite number";
// The kind of ApplyTransforms's error for such a reading.
inline constexpr base::ErrorKind kNotFinite{"reading not finite"};
// False for a NaN or infinite number; every other reading passes.
bool FiniteReading(const tags::AnyValue& raw);

// True when the tag has nothing to apply (no scale, offset or steps): ApplyTransforms gives the
// reading back as it is, failing only a NaN or infinite number.
bool PassesAsRead(const project::Tag& tag);

// The tag's scaling and transform steps applied to a reading. Integers are scaled as 64-bit
// floats, but keep their kind when the tag has nothing to apply (no scale, offset or steps); a
// reading the steps cannot take (null, a list, an object) passes through a chain that leaves it
// as it is. A NaN or infinite reading fails first, with kReadingNotFinite (kind kNotFinite);
// otherwise fails like transform::Apply, also for a NaN or infinite result.
base::Result<Engineering> ApplyTransforms(const tags::AnyValue& raw, const project::Tag& tag);

}  // namespace tarveloquin::engine
