// The messages between the gateway and its script engine process: JSON texts, each after its
// length (4 bytes, little-endian), over a stream socket. Values keep their kind across it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sequence {

// The largest message either side sends or takes: a script, its state, a command and a tag value
// fit far below it.
inline constexpr std::size_t kMaxWireMessage = std::size_t{16} << 20;

// Whether a value fits in one message with the rest of it (a tag value, a write).
bool FitsMessage(const tags::AnyValue& value);
// What a value too large for a message is refused with: "read", "write" or "publish" and the name
// the script used.
std::string TooLargeText(std::string_view what, std::string_view name);

// Sends one message on `fd` (never raising SIGPIPE); false when the other side is gone.
bool SendMessage(int fd, const base::Json& message);

// Reads one message from `fd`, blocking; none when the other side closed or sent what is not one.
std::optional<base::Json> ReadMessage(int fd);
// Reads one message from `fd` when one has begun to arrive, else none at once (a message is sent
// whole, so the rest of one that has begun follows).
std::optional<base::Json> ReadMessageIfAny(int fd);

// A value as a message carries it, and back: its kind stays (a whole double stays a double).
base::Json WireValue(const tags::AnyValue& value);
tags::AnyValue FromWire(const base::Json& wire);

}  // namespace tarveloquin::protocols::sequence
