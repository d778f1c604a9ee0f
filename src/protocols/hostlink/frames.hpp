// Host Link C-mode frames: "@", the unit number, a header code and text, the frame check sequence
// (FCS, the exclusive-or of every byte from the "@" on), "*" and CR.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/hostlink/address.hpp"

namespace tarveloquin::protocols::hostlink {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The longest reply line the client reads; a longer one drops the link.
inline constexpr std::size_t kMaxReply = 4096;

std::uint8_t Fcs(std::string_view bytes);
// "@", the text, its FCS as two upper-case hex digits, "*", CR.
std::string Frame(std::string_view text);
std::string BuildRead(int unit, const Address& a, int count);
std::string BuildWrite(int unit, const Address& a, std::span<const std::uint16_t> words);

// The text of an end code ("13" gives "FCS error").
std::string_view EndCodeText(std::string_view code);

// The bytes between the "@" and the FCS (unit, header code, end code, data) of a checked frame.
base::Result<std::string_view> StripFrame(std::string_view reply);
base::Result<std::vector<std::uint16_t>> ParseReadReply(std::string_view reply);
base::Status ParseWriteReply(std::string_view reply);

// A checked frame with an end code other than 00: the controller refused the command. Any other
// reply that does not parse is garbled (or answers something else).
bool Refused(std::string_view reply);

// Unit number and header code of a reply, to match it to its request; empty when the frame is too
// short to hold them.
std::string_view ReplyHead(std::string_view reply);

// Runs every reply parser over `data` (the fuzz target and the mutation pass).
void FuzzReplies(ByteView data);

}  // namespace tarveloquin::protocols::hostlink
