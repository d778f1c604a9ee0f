// What the program was built for, fixed at compile time.
#pragma once

#include <string>
#include <string_view>

namespace tarveloquin::base {

// The release version both programs carry: the runtime's version line and reports, the console's
// version line.
inline constexpr std::string_view kReleaseVersion = "2.5.2";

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

// The design portal's address (the CMake cache variable TV_DESIGN_PORTAL_URL): the messages that
// send a user to the portal name it.
extern const std::string_view kDesignPortalUrl;

// The toolchain the program was built with, as the version line writes it ("gcc12.2.0"): no
// blank and no closing parenthesis.
inline std::string BuildToolchain() {
#if defined(__clang__)
  return "clang" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#else
  return "gcc" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#endif
}

}  // namespace tarveloquin::base
