// What the program was built for, fixed at compile time.
#pragma once

#include <string_view>

namespace tarveloquin::base {

#if defined(__linux__)
inline constexpr std::string_view kBuildOs = "linux";
#elif defined(_WIN32)
inline constexpr std::string_view kBuildOs = "windows";
#else
inline constexpr std::string_view kBuildOs = "unknown";
#endif

#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__arm__)
inline constexpr std::string_view kBuildArch = "arm";
#elif defined(__i386__)
inline constexpr std::string_view kBuildArch = "386";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kBuildArch = "riscv64";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif

}  // namespace tarveloquin::base
