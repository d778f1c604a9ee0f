// Errors are values: a sentence for the user, an optional cause and an optional kind.
//
// A kind is a named sentinel compared by identity (never by text). Callers test kinds through the
// whole cause chain with Is(). Time-outs and lost connections are kinds too, so a poller can tell
// TIMEOUT from DISCONNECTED from BAD without reading the text.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarveloquin::base {

// A sentinel. Declare one as `inline constexpr ErrorKind kMyKind{"my kind"};` and pass its address.
struct ErrorKind {
  std::string_view name;
};

// Shared kinds. Packages declare their own beside their code.
inline constexpr ErrorKind kTimeout{"timeout"};
inline constexpr ErrorKind kLostConnection{"lost connection"};
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind kNotFound{"not found"};
// A listen or bind found its address taken (EADDRINUSE).
inline constexpr ErrorKind kAddressInUse{"address in use"};

class Error {
 public:
  Error() = default;  // an empty sentence; only for containers, never returned as a failure
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}

  // The full sentence, including the text of any wrapped cause (as "%w" formats it).
  const std::string& Message() const { return message_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // Returns a copy carrying `kind` as its own kind.
  Error WithKind(const ErrorKind& kind) const {
    Error e = *this;
    e.kind_ = &kind;
    return e;
  }

  // Wraps `cause`: the new sentence is `message` as given (callers put the cause's text where
  // they want it; Wrapf below appends it); the cause stays attached for Is().
  static Error Wrap(std::string message, Error cause, const ErrorKind* kind = nullptr) {
    Error e(std::move(message), kind);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// True when `err` or any error in its cause chain has `kind`.
bool Is(const Error& err, const ErrorKind& kind);
inline bool IsTimeout(const Error& err) { return Is(err, kTimeout) || Is(err, kDeadlineExceeded); }
inline bool IsLostConnection(const Error& err) { return Is(err, kLostConnection); }

// Error with a formatted sentence: Errorf("no driver for protocol {}", Quote(id)).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The "%w" join at the end of a sentence: Wrapf(cause, "open {}", path) reads
// "open <path>: <cause>" and keeps the cause attached.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  text += ": ";
  text += cause.Message();
  return Error::Wrap(std::move(text), std::move(cause));
}

// Shorthands for returning failures from functions that give a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

// An error from errno with the call that failed: "open /x: No such file or directory".
// ETIMEDOUT/EAGAIN give kTimeout; ECONNRESET, EPIPE, ENOTCONN, ECONNABORTED give kLostConnection;
// EADDRINUSE gives kAddressInUse.
Error ErrnoError(std::string_view what, int errnum);

}  // namespace tarveloquin::base

template <>
struct fmt::formatter<tarveloquin::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tarveloquin::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
