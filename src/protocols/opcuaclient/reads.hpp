// Many nodes read in as few Read requests as the server takes: the parts, what a refusal for size
// teaches, and what a failed part means for the whole read. No I/O of its own: the session's Read
// is handed in, so the rules are the same for the live client and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "diag/log_fn.hpp"
#include "protocols/uastack/messages.hpp"
#include "sources/faults.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::opcuaclient {

namespace ua = uastack;

// One Read request over the session: a data value per node, or the call's error (of kind
// ua::kServerStatus when the server answered with a fault).
using ReadCall = std::function<base::Result<std::vector<ua::DataValue>>(
    const std::vector<ua::ReadValueId>& ids)>;

// What a read of several nodes is given besides its nodes.
struct PartLimits {
  std::size_t stated = 0;       // the server's MaxNodesPerRead (or our default when it states none)
  sources::LearntSize* learnt;  // what the device's refusals taught, kept across its sessions
  diag::LogFn logf;
  std::string prefix;  // "opcua Press 4", at the start of its log line
};

// True when `err` is the server's fault with status `code`.
bool IsFault(const base::Error& err, std::uint32_t code);

// A Read answered with no result for its node: an answer that does not read
// (sources::kUnreadAnswer), which proves no more of the server than silence would.
base::Error NoResult();

// A node's value as a tag value, or its status when that is not Good.
base::Result<tags::AnyValue> ValueOf(const ua::DataValue& read);

// Reads `nodes` in parts of at most the stated limit and the size learnt, whichever is smaller.
// A part refused for its size (BadTooManyOperations) teaches a smaller size, logged once, and is
// asked again smaller; once a size is answered, the sizes between it and the smallest refused
// are tried, halving the gap, so that what is learnt is the server's own limit. The size grows
// back as LearntSize says. A part that fails as a request
// while the link is up (a fault, an answer of another count) fails the whole call with kind
// sources::kManyFailed, and one that times out fails it with the time-out: the poller then reads
// the round node by node. A part that loses the link fails its nodes and every node after it with
// the link's error; the nodes answered before keep their values. `linkUp` tells, after a failed
// part, whether the session is still up.
base::Result<std::vector<base::Result<tags::AnyValue>>> ReadInParts(
    std::span<const ua::NodeId* const> nodes, const PartLimits& limits, const ReadCall& read,
    const std::function<bool()>& linkUp);

}  // namespace tarveloquin::protocols::opcuaclient
