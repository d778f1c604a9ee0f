// Test peers written in Go (tests/<folder>/main.go), built from Debian's packaged Go sources.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarveloquin::testing {

// Builds tests/<folder>/main.go into <build>/<folder>/peer once for the build folder, offline:
// GOPATH mode over /usr/share/gocode, no proxy, no cgo. Test programs take turns on a lock file
// there and reuse a program newer than its source. Empty, with `error` set, when the build
// failed (scripts/setup.sh installs golang-go and the packages the peer imports).
std::filesystem::path BuildGoPeer(std::string_view folder, std::string& error);

}  // namespace tarveloquin::testing
