// Reading a secret from standard input without showing it on the terminal.
#pragma once

#include <string>
#include <string_view>

namespace tarveloquin::platform {

// Writes `prompt` to standard error and reads one line of standard input without its trailing
// carriage returns and line feeds. When standard input is a terminal, what is typed is not echoed
// (and echo comes back when a signal ends the process meanwhile). A read error ends the line:
// what was read until then is the answer. Piped input is read unchanged, one byte at a time, so
// nothing after the line is taken. With `ended`, it is set to whether the input ended (or failed)
// before a line feed came.
std::string ReadSecret(std::string_view prompt, bool* ended = nullptr);

}  // namespace tarveloquin::platform
