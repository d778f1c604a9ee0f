// Asking time servers: one SNTP exchange (Query), and the best of up to three exchanges with the
// first server that answers (Best).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/resolver.hpp"
#include "timesync/sntp.hpp"

namespace tarveloquin::timesync {

// How long one exchange may take at most.
inline constexpr base::Duration kQueryTimeout = base::seconds(3);

// One SNTP exchange with `server` (see Address for the port). The machine's time T1 and the
// exchange time come from `clock`; a server name is looked up through `resolver` within ctx's
// deadline. Fails at once when ctx has ended, and when the answer does not come within 3 seconds
// or by ctx's deadline.
base::Result<Sample> Query(const base::Context& ctx, std::string_view server,
                           base::Clock& clock = base::SystemClock(),
                           const platform::Resolver& resolver = platform::SystemResolver());

using QueryFn = std::function<base::Result<Sample>(const base::Context&, const std::string&)>;

// Takes the servers in order; asks each up to three times (not a third time when the first two
// failed) and keeps its sample with the smallest delay. The first server with a sample decides.
// Fails with "<server>: <error>" notes joined by "; ", or "no time server is named".
base::Result<Sample> Best(const base::Context& ctx, const std::vector<std::string>& servers,
                          const QueryFn& query);
// The same with real queries, names looked up through `resolver`.
base::Result<Sample> Best(const base::Context& ctx, const std::vector<std::string>& servers,
                          const platform::Resolver& resolver = platform::SystemResolver());

}  // namespace tarveloquin::timesync
