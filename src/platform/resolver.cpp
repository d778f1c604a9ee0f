#include "platform/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "platform/host.hpp"

namespace tarveloquin::platform {

namespace {

// getaddrinfo with `flags` added to the hints; the list in the order it came.
base::Result<std::vector<Endpoint>> GetAddrInfo(const char* host, const std::string& port,
                                                const LookupHints& hints, int flags, int& rc) {
  addrinfo want{};
  want.ai_family = AF_UNSPEC;
  want.ai_socktype = hints.socktype;
  want.ai_protocol = hints.protocol;
  want.ai_flags = AI_NUMERICSERV | (hints.passive ? AI_PASSIVE : 0) | flags;
  addrinfo* head = nullptr;
  rc = ::getaddrinfo(host, port.c_str(), &want, &head);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return base::Fail(why);
  }
  std::vector<Endpoint> out;
  for (addrinfo* ai = head; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    e.family = ai->ai_family;
    e.socktype = ai->ai_socktype;
    e.protocol = ai->ai_protocol;
    out.push_back(e);
  }
  ::freeaddrinfo(head);
  if (out.empty()) return base::Fail("no address");
  return out;
}

// What a helper thread hands back to the caller who asked, if that caller still waits.
struct Pending {
  std::mutex mu;
  std::condition_variable_any doneCv;
  std::optional<base::Result<std::vector<Endpoint>>> result;  // guarded by mu
};

}  // namespace

std::string SockaddrString(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(in6->sin6_port));
  }
  return "?";
}

std::string Endpoint::ToString() const { return SockaddrString(Addr()); }

base::Result<std::vector<Endpoint>> SystemLookup(const std::string& host, const std::string& port,
                                                 const LookupHints& hints) {
  int rc = 0;
  return GetAddrInfo(host.c_str(), port, hints, 0, rc);
}

Resolver::Resolver(LookupFn lookup, std::size_t maxInFlight)
    : lookup_(std::move(lookup)),
      maxInFlight_(maxInFlight),
      inFlight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

base::Result<std::vector<Endpoint>> Resolver::Resolve(const base::Context& ctx,
                                                      std::string_view host, std::string_view port,
                                                      const LookupHints& hints) const {
  const std::string name(host);
  const std::string service(port);
  auto failed = [&](base::Error why) {
    return base::Fail(base::Wrapf(std::move(why), "lookup {}", name.empty() ? service : name));
  };
  if (auto err = ctx.Err()) return failed(*err);
  // The one rule for ports, before the system's parser (which takes names and wraps numbers).
  if (!ParsePort(port)) {
    return base::Failf("lookup {}: the port {} is not a number from 0 to 65535",
                       name.empty() ? service : name, base::Quote(port));
  }

  // An empty or numeric host needs no name server: converted here and now.
  int rc = 0;
  auto numeric =
      GetAddrInfo(name.empty() ? nullptr : name.c_str(), service, hints, AI_NUMERICHOST, rc);
  if (numeric || name.empty() || rc != EAI_NONAME) {
    if (!numeric) return failed(numeric.error());
    return numeric;
  }

  if (inFlight_->fetch_add(1) >= maxInFlight_) {
    inFlight_->fetch_sub(1);
    return failed(base::Error("too many name lookups are in progress"));
  }
  auto pending = std::make_shared<Pending>();
  std::thread helper;
  try {
    helper = std::thread([pending, lookup = lookup_, inFlight = inFlight_, name, service, hints] {
      base::Result<std::vector<Endpoint>> got = base::Fail("the lookup failed");
      try {
        got = lookup(name, service, hints);
        if (got && got->empty()) got = base::Fail("no address");
      } catch (const std::exception& e) {
        got = base::Fail(e.what());
      } catch (...) {
      }
      inFlight->fetch_sub(1);
      {
        std::lock_guard lock(pending->mu);
        pending->result = std::move(got);
      }
      pending->doneCv.notify_all();
    });
  } catch (const std::system_error& e) {
    inFlight_->fetch_sub(1);
    return failed(base::Error(e.what()));
  }

  std::unique_lock lock(pending->mu);
  auto ready = [&] { return pending->result.has_value(); };
  std::stop_token token = ctx.Token();
  if (auto deadline = ctx.Deadline()) {
    pending->doneCv.wait_until(lock, token, *deadline, ready);
  } else {
    pending->doneCv.wait(lock, token, ready);
  }
  if (!pending->result) {
    // Abandoned: the helper finishes on its own and drops what it finds.
    lock.unlock();
    helper.detach();
    auto err = ctx.Err();
    return failed(err ? *err : base::Error("stopped"));
  }
  auto got = std::move(*pending->result);
  lock.unlock();
  // The helper has nothing left to do but end; joining it lets the system's lookup free what it
  // keeps per thread before the caller goes on.
  helper.join();
  if (!got) return failed(got.error());
  return got;
}

const Resolver& SystemResolver() {
  static const Resolver kResolver;
  return kResolver;
}

}  // namespace tarveloquin::platform
