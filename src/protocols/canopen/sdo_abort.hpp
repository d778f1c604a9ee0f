// The SDO abort codes and their texts. CANopen's SDO client and EtherCAT's CoE mailbox (which
// carries the same SDO protocol) both name a refusal by this one table. Pure; no state.
#pragma once

#include <cstdint>
#include <string>

namespace tarveloquin::protocols::canopen {

// The text of an SDO abort code, or "abort code 0x%08X" for a code without a row.
std::string AbortText(std::uint32_t code);

}  // namespace tarveloquin::protocols::canopen
