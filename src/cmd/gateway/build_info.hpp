// Values fixed when the program is built: they appear in the version line and wherever the
// runtime reports its version.
#pragma once

#include <string>
#include <string_view>

namespace tarveloquin::cmd::gateway {

inline constexpr std::string_view kProgramVersion = "2.5.2";

#if defined(__linux__)
inline constexpr std::string_view kOsWord = "linux";
#elif defined(_WIN32)
inline constexpr std::string_view kOsWord = "windows";
#else
inline constexpr std::string_view kOsWord = "unknown";
#endif

#if defined(__x86_64__)
inline constexpr std::string_view kArchWord = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchWord = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kArchWord = "386";
#else
inline constexpr std::string_view kArchWord = "unknown";
#endif

// The toolchain the program was built with, e.g. "gcc12.2.0"; never holds a blank or ")".
std::string RuntimeVersion();

// "Veltrane 2.5.2 (linux/amd64, gcc12.2.0)" and a line break.
std::string VersionLine();

}  // namespace tarveloquin::cmd::gateway
