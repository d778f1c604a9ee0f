#include "cmd/console/listen_check.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/context.hpp"
#include "cmd/console/state.hpp"
#include "platform/host.hpp"
#include "platform/resolver.hpp"
#include "platform/udp.hpp"
#include "service/serving.hpp"
#include "service/systemd.hpp"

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

// A socket's local address, an IPv4 one as its IPv6 mapped form (::ffff:a.b.c.d).
using Ip = std::array<std::uint8_t, 16>;

constexpr Ip kAnyV6{};
constexpr Ip kAnyV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};

bool IsV4(const Ip& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         ip[10] == 0xFF && ip[11] == 0xFF;
}

Ip IpOf(const platform::Endpoint& ep) {
  Ip ip{};
  if (ep.family == AF_INET) {
    ip = kAnyV4;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ep.Addr());
    std::memcpy(ip.data() + 12, &in->sin_addr, 4);
  } else if (ep.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ep.Addr());
    std::memcpy(ip.data(), &in6->sin6_addr, 16);
  }
  return ip;
}

// Whether a listener on `a` keeps a listen on `b` (same port) from binding: the same address, or
// a wildcard that covers the other (the IPv6 one covers IPv4 too, as a dual-stack socket does).
bool Conflict(const Ip& a, const Ip& b) {
  if (a == b || a == kAnyV6 || b == kAnyV6) return true;
  return (a == kAnyV4 && IsV4(b)) || (b == kAnyV4 && IsV4(a));
}

// The local addresses of the TCP sockets of this machine that listen on `port`, from the kernel's
// socket tables (the hex words there are in the machine's own byte order).
std::vector<Ip> ListenersOn(int port) {
  std::vector<Ip> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      const std::string hex = local.substr(0, colon);
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (hex.size() != 8 && hex.size() != 32) continue;
      Ip ip = hex.size() == 8 ? kAnyV4 : Ip{};
      const std::size_t at = hex.size() == 8 ? 12 : 0;
      for (std::size_t w = 0; w * 8 < hex.size(); ++w) {
        const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
        std::memcpy(ip.data() + at + w * 4, &word, 4);
      }
      out.push_back(ip);
    }
  }
  return out;
}

// The addresses `listen` resolves to, for a listen.
std::vector<Ip> Resolved(std::string_view listen, std::string* port) {
  auto parts = platform::SplitHostPort(listen);
  if (!parts) return {};
  if (port != nullptr) *port = parts->second;
  auto list =
      platform::SystemResolver().Resolve(base::Context::Background(), parts->first, parts->second,
                                         platform::LookupHints{SOCK_STREAM, IPPROTO_TCP, true});
  std::vector<Ip> out;
  if (list) {
    for (const platform::Endpoint& ep : *list) out.push_back(IpOf(ep));
  }
  return out;
}

// Whether what keeps `listen` from being listened on is only our runtime, listening on `ours`:
// every listener on the port that conflicts with the asked address is at an address of ours, and
// there is one. A listener on another address of the port (another program's) that the asked
// address covers, the wildcard say, is no socket of ours.
bool OnlyOursHold(std::string_view listen, std::string_view ours) {
  std::string askedPort, ourPort;
  const std::vector<Ip> asked = Resolved(listen, &askedPort);
  const std::vector<Ip> own = Resolved(ours, &ourPort);
  const auto port = platform::ParsePort(askedPort);
  if (asked.empty() || own.empty() || !port || askedPort != ourPort) return false;
  // The runtime takes the first address it can listen on.
  const Ip& want = asked.front();
  bool oursInTheWay = false;
  for (const Ip& listener : ListenersOn(*port)) {
    if (!Conflict(want, listener)) continue;
    if (std::find(own.begin(), own.end(), listener) == own.end()) return false;
    oursInTheWay = true;
  }
  return oursInTheWay;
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

std::string RegisteredDataDir(const service::Installation& svc) {
  std::string dataDir;
  for (std::size_t i = 0; i + 1 < svc.args.size(); i++) {
    if (svc.args[i] == "--data-dir") dataDir = svc.args[i + 1];
  }
  return dataDir;
}

base::Status CheckListenFree(const Options& o, std::string_view listen, ListenFor what,
                             const std::function<service::Installation()>& registered) {
  const ListenTrial trial = TryListen(listen);
  if (trial.kind == ListenTrial::Kind::kFree) return {};
  const std::string suggested = FreeAddressNear(listen);
  const bool remote = what == ListenFor::kRemote;
  const std::string_view nothing =
      remote ? "remote management was not changed" : "nothing was installed";
  // What to do instead, as the sentence's start or after "Stop it, or": remote mode listens on
  // the installed gateway's port, so another port is the install's to give.
  const auto instead = [&](std::string_view installWay, bool starts) {
    if (remote) {
      const auto parts = platform::SplitHostPort(suggested);
      return fmt::format(
          "{}nstall the gateway again with another port (--listen 127.0.0.1:{}), then change "
          "remote access",
          starts ? "I" : "i", parts ? parts->second : std::string("PORT"));
    }
    return suggested.empty() ? std::string(installWay)
                             : fmt::format("{} (such as {}, which is free)", installWay, suggested);
  };
  switch (trial.kind) {
    case ListenTrial::Kind::kTaken: {
      const auto own = service::LiveServing(o.dataDir, RuntimeProgram(o));
      if (own && OnlyOursHold(listen, own->address)) {
        // The install stops the service's runtime; one started by hand it cannot stop, and the
        // service would find the port and the data directory held.
        if (own->service) return {};
        return base::Failf(
            "{} is held by this installation's gateway run by hand (process {}); {}. Stop it "
            "first, or {}",
            listen, own->pid, nothing, instead("give another address with --listen", false));
      }
      // The service registered on this machine may run on another data directory: it is the
      // one service, which an install stops before it registers it again, so its runtime's port
      // is the install's too. A change of remote mode re-registers the service with this data
      // directory's design: it is pointed at the service's own data directory instead.
      if (const auto svc = registered ? registered() : service::Installation{}; svc.exists) {
        const std::string dataDir = RegisteredDataDir(svc);
        const std::string program = svc.program.empty() ? RuntimeProgram(o) : svc.program;
        const auto theirs = dataDir.empty() ? std::nullopt : service::LiveServing(dataDir, program);
        if (theirs && theirs->service && OnlyOursHold(listen, theirs->address)) {
          if (!remote) return {};
          return base::Failf(
              "{} is held by this machine's gateway service, which runs on the data folder {}; "
              "{}. To change its remote access, add --data-dir {}",
              listen, dataDir, nothing, dataDir);
        }
      }
      return base::Failf("{} is taken by another program; {}. Stop it, or {}", listen, nothing,
                         instead("give another address with --listen", false));
    }
    case ListenTrial::Kind::kNotHere:
      return base::Failf("{} is not an address of this machine ({}); {}. {}", listen, trial.why,
                         nothing, instead("Give one of its own with --listen", true));
    case ListenTrial::Kind::kNoAddress:
      return base::Failf("the --listen address {} cannot be found ({}); {}. {}", listen, trial.why,
                         nothing, instead("Give an address of this machine with --listen", true));
    default:
      return base::Failf("the gateway cannot listen on {} ({}); {}. {}", listen, trial.why, nothing,
                         instead("Give another address with --listen", true));
  }
}

base::Status CheckListenFree(const Options& o, std::string_view listen, ListenFor what) {
  return CheckListenFree(o, listen, what, [] { return service::NewSystemd()->Installed(); });
}

}  // namespace tarveloquin::cmd::console
