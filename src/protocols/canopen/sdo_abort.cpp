#include "protocols/canopen/sdo_abort.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tarveloquin::protocols::canopen {
namespace {

struct AbortRow {
  std::uint32_t code;
  std::string_view text;
};

constexpr std::array<AbortRow, 23> kAbortRows{{
    {0x05030000, "toggle bit not alternated"},
    {0x05040000, "SDO protocol timed out"},
    {0x05040001, "command specifier not valid"},
    {0x05040005, "out of memory"},
    {0x06010000, "unsupported access to the object"},
    {0x06010001, "attempt to read a write-only object"},
    {0x06010002, "attempt to write a read-only object"},
    {0x06020000, "the object does not exist in the object dictionary"},
    {0x06040041, "the object cannot be mapped to a PDO"},
    {0x06040042, "the objects would exceed the PDO length"},
    {0x06040043, "general parameter incompatibility"},
    {0x06060000, "access failed due to a hardware error"},
    {0x06070010, "data type does not match: length of the service parameter does not match"},
    {0x06070012, "data type does not match: service parameter too long"},
    {0x06070013, "data type does not match: service parameter too short"},
    {0x06090011, "the subindex does not exist"},
    {0x06090030, "value range of the parameter exceeded"},
    {0x06090031, "value written too high"},
    {0x06090032, "value written too low"},
    {0x08000000, "general error"},
    {0x08000020, "data cannot be transferred or stored to the application"},
    {0x08000021, "data cannot be transferred because of local control"},
    {0x08000022, "data cannot be transferred because of the present device state"},
}};

}  // namespace

std::string AbortText(std::uint32_t code) {
  for (const AbortRow& row : kAbortRows) {
    if (row.code == code) return std::string(row.text);
  }
  return fmt::format("abort code 0x{:08X}", code);
}

}  // namespace tarveloquin::protocols::canopen
