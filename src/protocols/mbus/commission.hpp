// Commissioning of meters on a line: the reply that acknowledges a new primary address, and what
// a bus scan hands its caller for each meter it finds.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.hpp"
#include "protocols/mbus/frames.hpp"
#include "protocols/mbus/telegram.hpp"

namespace tarveloquin::protocols::mbus {

inline constexpr std::uint8_t kCiDataSend = 0x51;
inline constexpr std::uint8_t kDifInt8 = 0x01;
inline constexpr std::uint8_t kVifBusAddress = 0x7A;

// Called by a scan for each address whose meter answered with a variable data telegram.
using ScanFound = std::function<void(std::uint8_t address, const Telegram& telegram)>;

// The user data of the SND_UD that writes `address` as a meter's primary address.
Bytes AddressChangeData(std::uint8_t address);
// Fails unless the meter's reply to an address change is the single character E5h.
base::Status AddressChangeAcknowledged(const Frame& reply);
// The same, for the reply's bytes as read off the line.
base::Status AddressChangeAcknowledged(ByteView reply);

}  // namespace tarveloquin::protocols::mbus
