// Name lookups that keep the caller's deadline and stop token. The system's lookup cannot be
// interrupted, so a lookup of a name runs on a helper thread of its own: when the caller's
// context stops or its deadline passes, the caller returns at once and the helper is left to
// finish, its result dropped. A dead name server therefore never holds up a Stop. Numeric
// addresses are converted at once, without a helper. Every dialler (UDP now, TCP too) resolves
// through a Resolver.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarveloquin::platform {

// What kind of socket the addresses are for (as getaddrinfo's hints).
struct LookupHints {
  int socktype = SOCK_STREAM;
  int protocol = 0;
  bool passive = false;  // an empty host means "any address", for listening
};

// One resolved address with the socket parameters to use it.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  int socktype = 0;
  int protocol = 0;
  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr); }
  std::string ToString() const;  // "127.0.0.1:40001", "[::1]:40001"
};

// The text of a socket address, as Endpoint::ToString.
std::string SockaddrString(const sockaddr* sa);

// A blocking lookup of `host` (never empty here) and the numeric `port`. Fails with the
// sentence of the system's resolver ("Name or service not known").
using LookupFn = std::function<base::Result<std::vector<Endpoint>>(
    const std::string& host, const std::string& port, const LookupHints& hints)>;

// The system's lookup (getaddrinfo).
base::Result<std::vector<Endpoint>> SystemLookup(const std::string& host, const std::string& port,
                                                 const LookupHints& hints);

// Thread-safe. A Resolver may be destroyed while lookups it left behind are still running: they
// hold nothing of it.
class Resolver {
 public:
  // At most `maxInFlight` lookups run at once, abandoned ones included; beyond that a lookup
  // fails at once rather than adding one more thread stuck on a dead server.
  explicit Resolver(LookupFn lookup = SystemLookup, std::size_t maxInFlight = 32);

  // The addresses of `host` for the numeric `port`, in the order the lookup gave them (never
  // empty on success). Fails with "lookup <host>: <reason>"; when ctx stops or its deadline
  // passes first, with ctx's error (kCanceled, kDeadlineExceeded) as the cause.
  base::Result<std::vector<Endpoint>> Resolve(const base::Context& ctx, std::string_view host,
                                              std::string_view port,
                                              const LookupHints& hints) const;

 private:
  // Set at construction.
  const LookupFn lookup_;
  const std::size_t maxInFlight_;
  const std::shared_ptr<std::atomic<std::size_t>> inFlight_;  // shared with the helpers
};

// The process's resolver on the system's lookup.
const Resolver& SystemResolver();

}  // namespace tarveloquin::platform
