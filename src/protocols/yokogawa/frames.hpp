// The recorders' line protocol: commands are text lines ending in CR LF, replies are lines ending
// in LF. "FD" asks for the current data of a channel range, answered by a block of lines from
// "EA" to "EN": DATE, TIME and one fixed-column line per channel. Other replies are "E0" (done),
// "E1" (an error, with its text) and "E2" (several errors).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::yokogawa {

using ByteView = std::span<const std::uint8_t>;

// The longest reply line the client reads; a longer one drops the connection.
inline constexpr std::size_t kMaxLine = 4096;
// Lines a data block may hold beyond one per channel asked for (EA, DATE, TIME, EN and spares).
inline constexpr std::size_t kBlockSpare = 16;

struct Channel {
  int number = 0;
  double value = 0;
  std::string unit;
  std::string status;  // "Normal", "Differential", "Skip", "Over", "Error", or the raw character
  std::string alarm;
  std::string kind;  // "measurement" or "computation"
};

struct Data {
  std::string dateTime;  // "DATE TIME", either may be missing
  std::vector<Channel> channels;
};

std::string BuildOpen(int station);
std::string BuildClose(int station);
std::string BuildFD(int first, int last);

// The status a data status character stands for; an unknown character stands for itself.
std::string StatusName(char c);

// The line without its CR and LF ending.
std::string_view TrimLineEnd(std::string_view line);
base::Status ParseResponse(std::string_view line);
base::Result<Channel> ParseChannelLine(std::string_view line);
base::Result<Data> ParseDataBlock(std::span<const std::string> lines);

// Runs every reply parser over `data` (the fuzz target and the mutation pass).
void FuzzReplies(ByteView data);

}  // namespace tarveloquin::protocols::yokogawa
