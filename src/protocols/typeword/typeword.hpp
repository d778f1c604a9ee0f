// The type word of a tag's data type, for the drivers whose values are the bytes of an object or
// a field (CANopen, EtherCAT, IO-Link). Their codecs read the same words, so one table serves them
// all and a data type reads alike on each.
#pragma once

#include <string>
#include <string_view>

namespace tarveloquin::protocols::typeword {

// "bool" for bit, bool and boolean; "bytes" for hex and binary; "float32" for real, float and
// float32; "float64" for double and float64; int16, int32, int64, uint32 and uint64 as
// themselves; "string" for ascii and string; "uint16" for uint16 and every type the tag codec does
// not know (int8, uint8, word, the empty text). Any spelling validation accepts (case, white space
// around, the aliases) gives the word of its canonical name.
std::string LibType(std::string_view dataType);

}  // namespace tarveloquin::protocols::typeword
