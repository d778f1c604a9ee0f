#include "protocols/modbus/error.hpp"

#include <array>
#include <functional>

#include "platform/tcp.hpp"

namespace tarveloquin::protocols::modbus {

namespace {

constexpr std::array<base::ErrorKind, 9> kKinds = {{
    {"invalid"},
    {"port"},
    {"closed"},
    {"timeout"},
    {"crc"},
    {"exception"},
    {"refused"},
    {"unreachable"},
    {"unknown"},
}};

// One sentinel per exception code, so the code survives the trip through a base::Error.
constexpr std::array<base::ErrorKind, 256> kExceptionCodes = [] {
  std::array<base::ErrorKind, 256> a{};
  for (auto& k : a) k.name = "modbus exception code";
  return a;
}();

template <std::size_t kN>
const base::ErrorKind* InTable(const std::array<base::ErrorKind, kN>& table,
                               const base::ErrorKind* kind, std::size_t* index) {
  if (kind == nullptr) return nullptr;
  std::less<const base::ErrorKind*> less;
  if (less(kind, table.data()) || !less(kind, table.data() + kN)) return nullptr;
  *index = static_cast<std::size_t>(kind - table.data());
  return kind;
}

}  // namespace

std::string_view KindName(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string ExceptionName(std::uint8_t code) {
  std::string_view name;
  switch (code) {
    case 0x01:
      name = "Illegal Function";
      break;
    case 0x02:
      name = "Illegal Data Address";
      break;
    case 0x03:
      name = "Illegal Data Value";
      break;
    case 0x04:
      name = "Slave Device Failure";
      break;
    case 0x05:
      name = "Acknowledge";
      break;
    case 0x06:
      name = "Slave Device Busy";
      break;
    case 0x08:
      name = "Memory Parity Error";
      break;
    case 0x0A:
      name = "Gateway Path Unavailable";
      break;
    case 0x0B:
      name = "Gateway Target Failed to Respond";
      break;
    default:
      name = "Unknown Exception";
      break;
  }
  return fmt::format("{:02X} {}", code, name);
}

base::Error ToError(const Error& err) {
  const base::ErrorKind* extra = nullptr;
  switch (err.kind) {
    case ErrorKind::kTimeout:
      extra = &base::kTimeout;
      break;
    case ErrorKind::kClosed:
    case ErrorKind::kRefused:
    case ErrorKind::kUnreachable:
    case ErrorKind::kPort:  // a port that failed is closed, as a lost connection is
      extra = &base::kLostConnection;
      break;
    case ErrorKind::kException:
      extra = &kExceptionCodes[err.exception];
      break;
    default:
      break;
  }
  const base::ErrorKind* own = &kKinds[static_cast<std::size_t>(err.kind)];
  if (extra == nullptr) return base::Error(err.msg, own);
  return base::Error::Wrap(err.msg, base::Error(err.msg, extra), own);
}

Error FromError(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    std::size_t index = 0;
    if (InTable(kKinds, e->Kind(), &index) == nullptr) continue;
    Error out{static_cast<ErrorKind>(index), 0, e->Message()};
    for (const base::Error* c = e->Cause(); c != nullptr; c = c->Cause()) {
      std::size_t code = 0;
      if (InTable(kExceptionCodes, c->Kind(), &code) != nullptr) {
        out.exception = static_cast<std::uint8_t>(code);
        break;
      }
    }
    return out;
  }
  return Error{ErrorKind::kUnknown, 0, err.Message()};
}

Error Classify(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    std::size_t index = 0;
    if (InTable(kKinds, e->Kind(), &index) != nullptr) return FromError(err);
  }
  const Error refused{ErrorKind::kRefused, 0,
                      "connection refused: nothing is listening on that port"};
  if (base::Is(err, platform::kConnectionRefused)) return refused;
  if (base::Is(err, platform::kHostUnreachable)) {
    return {ErrorKind::kUnreachable, 0, "host unreachable"};
  }
  if (base::IsTimeout(err)) return {ErrorKind::kTimeout, 0, "connection timed out"};
  if (base::Is(err, platform::kConnectionClosed) || base::IsLostConnection(err)) {
    return {ErrorKind::kClosed, 0, "connection closed by the device"};
  }
  if (base::Is(err, platform::kNameNotResolved)) {
    return {ErrorKind::kUnreachable, 0, "host name could not be resolved"};
  }
  if (err.Message().find("refused") != std::string::npos) return refused;
  return {ErrorKind::kUnknown, 0, err.Message()};
}

}  // namespace tarveloquin::protocols::modbus
