// Reading a secret from standard input without showing it on the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarveloquin::platform {

// Writes `prompt` to standard error and reads one line of standard input without its trailing
// carriage returns and line feeds. When standard input is a terminal, what is typed is not echoed
// (and echo comes back when a signal ends the process meanwhile). A read error ends the line:
// what was read until then is the answer. Piped input is read unchanged, one byte at a time, so
// nothing after the line is taken. With `ended`, it is set to whether the input ended (or failed)
// before a line feed came. With `max` (not 0), reading stops once the line holds more than `max`
// bytes, and `tooLong` (when given) is set: the answer is then no answer, and what follows it is
// left unread, however much there is.
std::string ReadSecret(std::string_view prompt, bool* ended = nullptr, std::size_t max = 0,
                       bool* tooLong = nullptr);

}  // namespace tarveloquin::platform
