#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace tarveloquin::base {

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

Error ErrnoError(std::string_view what, int errnum) {
  const ErrorKind* kind = nullptr;
  switch (errnum) {
    case ETIMEDOUT:
    case EAGAIN:
      kind = &kTimeout;
      break;
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
      kind = &kLostConnection;
      break;
    case EADDRINUSE:
      kind = &kAddressInUse;
      break;
    default:
      break;
  }
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text), kind);
}

}  // namespace tarveloquin::base
