// Values fixed when the program is built: they appear in the version line and wherever the
// runtime reports its version.
#pragma once

#include <string>
#include <string_view>

#include "base/build_info.hpp"

namespace tarveloquin::cmd::gateway {

inline constexpr std::string_view kProgramVersion = base::kReleaseVersion;

inline constexpr std::string_view kOsWord = base::kBuildOs;
inline constexpr std::string_view kArchWord = base::kBuildArch;

// The toolchain the program was built with, e.g. "gcc12.2.0"; never holds a blank or ")".
std::string RuntimeVersion();

// "Veltrane 2.5.2 (linux/amd64, gcc12.2.0)" and a line break.
std::string VersionLine();

}  // namespace tarveloquin::cmd::gateway
