// SLC 500 and PLC-5 data-table addresses in the controllers' own notation: a file-type letter, the
// file number, a colon and the element, then optionally a sub-element name (T4:0.ACC) and a
// slash with a bit number (B3:0/2). Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::pccc {

struct Address {
  std::string letter;  // upper case: N, F, L, B, T, C, S, R, O, I or A
  int file = 0;        // 0-65535
  int element = 0;     // 0-65535
  int sub = 0;         // sub-element: 1 and 2 are .PRE/.ACC (T, C) and .LEN/.POS (R)
  int bit = -1;        // 0-15, or -1 for the whole element (or sub-element)
};

// The address of a text, or why it is none ("pccc: bad element in \"N7:X\"").
base::Result<Address> ParseAddress(std::string_view text);

// The PCCC file type code of a letter, 0 when the letter names no file type.
std::uint8_t FileTypeCode(std::string_view letter);
// Bytes of one whole element of the file type: 2, 4 (F, L) or 6 (T, C, R).
int FileElementSize(std::string_view letter);
// Bytes one read of the address asks for: the element's, or 2 for a sub-element.
int ReadSize(const Address& a);
// Bytes of the value the address stands for as a tag: 4 for F and L elements, else 2 (a timer,
// counter or control element's first word, or one sub-element).
int ValueSize(const Address& a);

}  // namespace tarveloquin::protocols::pccc
