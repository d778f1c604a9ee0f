#include "cmd/console/listen_check.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/context.hpp"
#include "cmd/console/state.hpp"
#include "platform/host.hpp"
#include "platform/resolver.hpp"
#include "platform/udp.hpp"
#include "service/serving.hpp"

namespace tarveloquin::cmd::console {

namespace {

// How many ports after the asked one are tried for a suggestion.
constexpr int kSuggestTries = 32;

ListenTrial::Kind KindOf(int err) {
  switch (err) {
    case EADDRINUSE:
      return ListenTrial::Kind::kTaken;
    case EADDRNOTAVAIL:
      return ListenTrial::Kind::kNotHere;
    default:
      return ListenTrial::Kind::kRefused;
  }
}

std::string JoinHostPort(std::string_view host, int port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                  : fmt::format("{}:{}", host, port);
}

}  // namespace

ListenTrial TryListen(std::string_view listen) {
  auto parts = platform::SplitHostPort(listen);
  if (!parts) return {ListenTrial::Kind::kNoAddress, parts.error().Message()};
  auto list =
      platform::SystemResolver().Resolve(base::Context::Background(), parts->first, parts->second,
                                         platform::LookupHints{SOCK_STREAM, IPPROTO_TCP, true});
  if (!list) return {ListenTrial::Kind::kNoAddress, list.error().Message()};
  if (list->empty()) return {ListenTrial::Kind::kNoAddress, "no address"};
  // The runtime takes the first address that it can listen on; the first failure tells why
  // none could be.
  int first = 0;
  for (const platform::Endpoint& ep : *list) {
    const int fd = ::socket(ep.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      if (first == 0) first = errno;
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool ok = ::bind(fd, ep.Addr(), ep.len) == 0 && ::listen(fd, 1) == 0;
    if (!ok && first == 0) first = errno;
    ::close(fd);
    if (ok) return {};
  }
  return {KindOf(first), std::strerror(first)};
}

std::string FreeAddressNear(std::string_view listen) {
  auto parts = platform::SplitHostPort(listen);
  auto port = parts ? platform::ParsePort(parts->second) : std::nullopt;
  const int from = port && *port > 0 ? *port : 8787;
  std::string host = parts ? parts->first : std::string();
  const ListenTrial here = TryListen(JoinHostPort(host, from));
  if (here.kind != ListenTrial::Kind::kFree && here.kind != ListenTrial::Kind::kTaken) {
    host = "127.0.0.1";
  }
  for (int p = from + 1; p <= from + kSuggestTries && p <= 65535; p++) {
    const std::string candidate = JoinHostPort(host, p);
    if (TryListen(candidate).kind == ListenTrial::Kind::kFree) return candidate;
  }
  return {};
}

base::Status CheckListenFree(const Options& o, std::string_view listen) {
  const ListenTrial trial = TryListen(listen);
  if (trial.kind == ListenTrial::Kind::kFree) return {};
  const std::string suggested = FreeAddressNear(listen);
  const std::string instead =
      suggested.empty() ? std::string() : fmt::format(" (such as {}, which is free)", suggested);
  switch (trial.kind) {
    case ListenTrial::Kind::kTaken: {
      const auto own = service::LiveServing(o.dataDir, RuntimeProgram(o));
      const auto asked = platform::SplitHostPort(listen);
      std::optional<std::string> heldPort;
      if (own) {
        if (auto held = platform::SplitHostPort(own->address)) heldPort = held->second;
      }
      if (asked && heldPort && asked->second == *heldPort) {
        // The install stops the service's runtime; one started by hand it cannot stop, and the
        // service would find the port and the data directory held.
        if (own->service) return {};
        return base::Failf(
            "{} is held by this installation's gateway run by hand (process {}); nothing was "
            "installed. Stop it first, or give another address with --listen{}",
            listen, own->pid, instead);
      }
      return base::Failf(
          "{} is taken by another program; nothing was installed. Stop it, or give another "
          "address with --listen{}",
          listen, instead);
    }
    case ListenTrial::Kind::kNotHere:
      return base::Failf(
          "{} is not an address of this machine ({}); nothing was installed. Give one of its own "
          "with --listen{}",
          listen, trial.why, instead);
    case ListenTrial::Kind::kNoAddress:
      return base::Failf(
          "the --listen address {} cannot be found ({}); nothing was installed. Give an address "
          "of this machine with --listen{}",
          listen, trial.why, instead);
    default:
      return base::Failf(
          "the gateway cannot listen on {} ({}); nothing was installed. Give another address "
          "with --listen{}",
          listen, trial.why, instead);
  }
}

}  // namespace tarveloquin::cmd::console
