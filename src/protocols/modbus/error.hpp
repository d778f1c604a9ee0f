// The one error type of the Modbus master: a kind the callers act on, the exception code of a
// device's exception response, and the sentence shown to the user (no prefix).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::modbus {

enum class ErrorKind : std::uint8_t {
  kInvalid,      // "invalid": bad request, malformed frame, mismatched echo, bad line settings
  kPort,         // "port": a serial port cannot be opened, written or read
  kClosed,       // "closed": link not open, cancelled, in back-off, or closed by the device
  kTimeout,      // "timeout": no complete response in time, or a connect timed out
  kCrc,          // "crc": a bad frame: RTU CRC or ASCII LRC, garbled, or not the request's reply
  kException,    // "exception": the device answered with an exception response
  kRefused,      // "refused": TCP connection refused
  kUnreachable,  // "unreachable": host or network unreachable, or the name did not resolve
  kUnknown,      // "unknown": anything else
};

// The literal text of a kind ("invalid", "port", ...).
std::string_view KindName(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::kUnknown;
  std::uint8_t exception = 0;  // the device's exception code; 0 for every other kind
  std::string msg;

  const std::string& Message() const { return msg; }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

template <typename... Args>
std::unexpected<Error> Failk(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error{kind, 0, fmt::format(format, std::forward<Args>(args)...)});
}

// "%02X %s": the code in two upper-case hex digits and its name, or "Unknown Exception".
std::string ExceptionName(std::uint8_t code);

// A base::Error for callers outside the package: its sentence is the Modbus message, a time-out
// also carries base::kTimeout and a closed, refused or unreachable link base::kLostConnection,
// and FromError finds the Modbus error again through any wrapping.
base::Error ToError(const Error& err);
// The Modbus error in `err`'s cause chain; an error that holds none is kind "unknown" with the
// error's own sentence.
Error FromError(const base::Error& err);

// The Modbus error for an error of the network or the operating system (a base::Error from the
// platform layer); one that already carries a Modbus error gives that error unchanged.
Error Classify(const base::Error& err);

}  // namespace tarveloquin::protocols::modbus

template <>
struct fmt::formatter<tarveloquin::protocols::modbus::Error> : fmt::formatter<std::string_view> {
  auto format(const tarveloquin::protocols::modbus::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.msg, ctx);
  }
};
