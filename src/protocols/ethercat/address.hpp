// An EtherCAT tag's address: a CoE object ("0x6000/1", "0x6000:1") or a range of the slave
// controller's registers ("register 0x1100 length 2"), with the value codec's type word taken
// from the tag's data type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocols/typeword/typeword.hpp"

namespace tarveloquin::protocols::ethercat {

struct Ref {
  std::uint16_t index = 0;  // CoE object index
  std::uint8_t sub = 0;     // CoE subindex
  std::uint16_t reg = 0;    // register offset
  int length = 0;           // register bytes
  bool isReg = false;       // a register range rather than a CoE object
  std::string type;         // the value codec's type word
};

// The value codec's type word of a tag data type: the one table of the byte-value drivers.
using typeword::LibType;

// `dataType` is the tag's data type; its type word is LibType's.
base::Result<Ref> ParseRef(std::string_view address, std::string_view dataType);

}  // namespace tarveloquin::protocols::ethercat
