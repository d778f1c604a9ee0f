// The contract between the engine and every output: what a destination is given when it is made,
// and the interfaces it implements.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "diag/log_fn.hpp"

namespace tarveloquin::adapter {

// The shared errors of the write path: the engine refuses a write with kWriteRefused, and a value
// the tag cannot take with both (a bad value is also a refusal, so callers test kBadValue first).
// Destinations that take writes from their peers answer with them too.
inline constexpr base::ErrorKind kWriteRefused{"write refused"};
inline constexpr base::ErrorKind kBadValue{"bad value"};

// A write a destination received from its peers. `user` names the requester ("mqtt client"). The
// error kinds above tell a refused write from a failed one.
using WriteFunc = std::function<base::Status(const base::Context& ctx, std::string_view tagId,
                                             const base::Json& value, std::string_view user)>;

// What a destination receives from whoever makes it. Every function may be empty; a destination
// tests it before calling.
struct Deps {
  // The credential stored for one of this destination's fields; empty when there is none.
  std::function<std::string(std::string_view field)> secret;
  // Records one traffic event (the engine binds it to its destination traffic ring).
  std::function<void(const TrafficEvent&)> traffic;
  diag::LogFn logf;
  std::string name;     // the destination's name
  std::string dataDir;  // the runtime's data directory
  WriteFunc write;      // bound to the engine's write with "<type>:<name>" as the origin
  // Times the destination's waits (retries, back-offs) and readings; the system clock when absent.
  base::Clock* clock = nullptr;
};

// What became of a run of messages handed to a destination: the first `delivered` of them went
// out, in order. When that is fewer than the run, `status` holds the error that stopped the next
// one; otherwise it holds no error.
struct RunResult {
  std::size_t delivered = 0;
  base::Status status;
};

// Every output.
//
// Start is called once, by the destination's delivery worker, before any Send; its context ends
// when the run stops. Send is called from that worker's one task and returns no error only when the
// message was delivered (an error makes the worker keep the message and retry). Status and Test
// may be called from any task at any time, also while Send runs. Close is called once, when the
// delivery worker ends; it must also be harmless on a destination that was never started.
//
// SendRun hands over a run of messages, oldest first, on the same task as Send. The destination
// may have several of them on their way at once, but it reports as delivered only an unbroken
// prefix of the run, and only messages its peer has (or that were written, where the protocol
// acknowledges nothing). Everything after that prefix stays the worker's: it keeps those messages
// in order and sends them again, so a message the peer took without the destination learning of
// it may arrive twice; none is lost. The default sends one message at a time through Send and
// stops at the first failure, or once the context has ended (the worker keeps the rest). The
// messages stay the caller's and live until SendRun returns.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual void Close() = 0;
  virtual base::Status Send(const base::Context& ctx, const Message& message) = 0;
  virtual RunResult SendRun(const base::Context& ctx, std::span<const Message> messages) {
    RunResult result;
    for (const Message& m : messages) {
      if (ctx.Done()) {
        result.status = base::Fail("the delivery is stopping");
        break;
      }
      result.status = Send(ctx, m);
      if (!result.status) break;
      ++result.delivered;
    }
    return result;
  }
  virtual void Start(const base::Context& ctx) = 0;
  virtual adapter::Status Status() = 0;
  // Tries the configured connection once (the management API allows it 15 s).
  virtual TestResult Test(const base::Context& ctx) = 0;
};

// An output of the model "server": it serves the current values of tags itself. Configure comes
// right after creation, before Start, with the tags the project's routes serve to it (replacing
// earlier ones); the router then calls Update with every new value of a served tag, from the tasks
// that ingest values (so concurrently). Its Send receives no routed messages.
class TagServer : public Destination {
 public:
  virtual void Configure(const std::vector<TagInfo>& tags) = 0;
  virtual void Update(const TagUpdate& update) = 0;
};

// The extension of outputs that accept writes from their peers: called right after creation with
// the served tags, `writable` marking those it may write.
class WriteTarget {
 public:
  virtual ~WriteTarget() = default;
  virtual void ConfigureWrites(const std::vector<TagInfo>& tags) = 0;
};

// Checks a destination's configuration; an empty list means valid. Never fails.
using Validator = std::function<std::vector<Issue>(const base::Json& config)>;
// Builds a destination from its configuration. The result may also be a TagServer and a
// WriteTarget (found with dynamic_cast).
using DestinationFactory = std::function<base::Result<std::unique_ptr<Destination>>(
    const base::Json& config, const Deps& deps)>;

}  // namespace tarveloquin::adapter
