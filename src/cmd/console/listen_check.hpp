// Whether a service could listen on an address, found out before anything is written: the
// address is listened on the way the runtime does it and let go at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cmd/console/options.hpp"
#include "service/service.hpp"

namespace tarveloquin::cmd::console {

// How a trial listen on an address ended.
struct ListenTrial {
  enum class Kind {
    kFree,       // it could be listened on
    kTaken,      // another socket holds it
    kNotHere,    // the host is no address of this machine
    kNoAddress,  // the host does not resolve, or the text is no host and port
    kRefused,    // any other reason (a port below 1024 without the right to it, say)
  };
  Kind kind = Kind::kFree;
  std::string why;  // the system's reason; empty when free
};

// Listens on `listen` ("host:port", a name, a literal address or an empty host for every
// address) as the runtime does (each address the host resolves to, SO_REUSEADDR) and closes it.
ListenTrial TryListen(std::string_view listen);

// A free address near `listen` to suggest instead, tried like the service would: the same host
// with one of the next ports, or 127.0.0.1 when that host cannot be listened on; empty when none
// of them is free.
std::string FreeAddressNear(std::string_view listen);

// The data directory on the command line of the registered service `svc` (after "--data-dir"),
// or empty.
std::string RegisteredDataDir(const service::Installation& svc);

// What a listen check is made for: its refusal says what was not done and what to do instead.
enum class ListenFor {
  kInstall,  // an install: another --listen address is the way out
  kRemote,   // a change of remote mode, which keeps the installed port
};

// Why the service of this installation cannot listen on `listen`, before anything is written; ok
// when it can. An address held only by the data directory's own runtime (its serving file names
// a process of the runtime program that still runs, listening on that port) is no refusal: that
// runtime is stopped before its service is registered again; nor, for an install, is one held by
// the runtime of the service `registered` gives (the one service of this machine, which the
// install stops even when it ran on another data directory; a change of remote mode is refused
// there and pointed at that data directory). Only such a runtime's own listening address is exempt:
// another program on another address of the port still keeps a wildcard listen out.
base::Status CheckListenFree(const Options& o, std::string_view listen, ListenFor what,
                             const std::function<service::Installation()>& registered);
// The same with the service manager's registration.
base::Status CheckListenFree(const Options& o, std::string_view listen,
                             ListenFor what = ListenFor::kInstall);

}  // namespace tarveloquin::cmd::console
