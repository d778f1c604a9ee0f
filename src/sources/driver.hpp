// The contract between the engine and the source drivers: the interfaces a driver implements and
// the records that cross between them. The generic polled and pushed drivers, which most protocols
// sit on, are in polled.hpp and pushed.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "device/status.hpp"
#include "diag/log_fn.hpp"
#include "project/project.hpp"
#include "sources/services.hpp"
#include "tags/any_value.hpp"
#include "tags/value.hpp"

namespace tarveloquin::tags {
class Store;
}  // namespace tarveloquin::tags

namespace tarveloquin::sources {

// The shared read-only error. A driver whose address or area cannot be written makes it the cause
// of its Write error, its own words after the shared text:
//   base::Error::Wrap(fmt::format("read-only: {} registers are read-only on Modbus", space),
//                     ReadOnlyError())
// The engine tests for the kind, never the text, and answers the write as refused.
inline constexpr base::ErrorKind kReadOnly{"read-only"};
inline base::Error ReadOnlyError() { return base::Error("read-only", &kReadOnly); }

// A tag of the running project resolved once, when a driver is built (Deps::resolve): the engine's
// own place for the tag. A value emitted with its handle reaches the tag, its stored value and
// its listeners without being looked up by name in tables of every tag. The default handle
// resolves nothing, and a value emitted with it goes by name. A handle is good for the run whose
// Deps gave it, only with values of the tag it was resolved for.
class TagHandle {
 public:
  TagHandle() = default;
  explicit TagHandle(std::uint32_t index) : slot_(index + 1) {}

  bool Valid() const { return slot_ != 0; }
  // The engine's index of the tag; only for a valid handle.
  std::uint32_t Index() const { return slot_ - 1; }

  friend bool operator==(TagHandle, TagHandle) = default;

 private:
  std::uint32_t slot_ = 0;  // the index plus one; 0 is "not resolved"
};

// Called by a driver's tasks with every reading and quality change. Two forms:
//   emit(value)          the tag is found by value.tagId: any driver, any tag;
//   emit(handle, value)  the tag is the handle's (value.tagId must still name it: the store keeps
//                        it); a driver resolves its tags once and publishes by handle on its
//                        value path. An invalid handle, or an Emit made from a by-name function
//                        only (tests, runs without an engine), goes by name.
// Either form may be called from any of the driver's tasks at once.
class Emit {
 public:
  using ByName = std::function<void(tags::Value)>;
  // Takes the value by reference: the engine copies what it keeps and holds on to nothing, but may
  // change fields of the object on the way (its position, the transformed value and quality, a
  // zero gateway time) or move from it (a value that goes by name). So a driver that hands its
  // values over with std::move may reuse one object and its buffers for its next value, after
  // setting every field again.
  using ByHandle = std::function<void(TagHandle, tags::Value&&)>;

  Emit() = default;
  // Any by-name function, so a lambda taking a tags::Value is an Emit.
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Emit> && std::is_invocable_v<F&, tags::Value>)
      Emit(F byName)
      : byName_(std::move(byName)) {}  // NOLINT: a by-name function is an Emit
  Emit(ByName byName, ByHandle byHandle)
      : byName_(std::move(byName)), byHandle_(std::move(byHandle)) {}

  void operator()(tags::Value value) const { byName_(std::move(value)); }
  void operator()(TagHandle tag, tags::Value&& value) const {
    if (tag.Valid() && byHandle_) {
      byHandle_(tag, std::move(value));
    } else {
      byName_(std::move(value));
    }
  }
  void operator()(TagHandle tag, const tags::Value& value) const {
    (*this)(tag, tags::Value(value));
  }
  explicit operator bool() const { return static_cast<bool>(byName_); }

 private:
  ByName byName_;
  ByHandle byHandle_;  // empty: every value goes by name
};

// The running source of one registry entry.
class Driver {
 public:
  virtual ~Driver() = default;
  // Stops every task of the driver and releases its connections; once it returns, emit is called
  // no more. May be called twice, and on a driver that was never started.
  virtual void Close() = 0;
  // Starts the driver's tasks and returns at once; they end when `ctx` ends. `emit` is called from
  // the driver's own tasks.
  virtual void Start(const base::Context& ctx, Emit emit) = 0;
  // One status per device the driver serves; callable from any task at any time.
  virtual std::vector<device::Status> Status() = 0;
};

struct WriteRequest;

// The write side of a driver. The engine calls Write on the task of the write's caller with a
// 10 s deadline; the driver's client serialises it with the device's reads. A driver that can
// refuse all writes (a read-only protocol behind a generic driver) answers false from CanWrite.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(const base::Context& ctx, const WriteRequest& request) = 0;
  virtual bool CanWrite() const { return true; }
};

// True when the engine counts `driver` as writing: it is a Writer whose CanWrite holds.
bool Writes(Driver& driver);

// What a test's request without a tag gave (Tester::Probe).
struct Probed {
  // The request the device answered, as a test names it ("ReadProperty of device 5"); empty when
  // the answer was the link's own handshake (a session the device opened), which the protocol
  // makes when it connects.
  std::string what;
  base::Duration rtt{};  // request to answer; zero for the handshake of a link already up
};

// The kind of a Probe error that says the protocol has no request that checks a device without
// one of its tags (its link opens without a word from the device: a UDP socket, a serial port).
inline constexpr base::ErrorKind kNoProbe{"no check without a tag"};

// The test side of a driver: single exchanges with one of its devices over the link the driver
// holds, under the lock its own requests take, so a test goes out between two of them and never
// opens a second connection or a second handle of a serial port. A test never connects: a device
// whose link is down answers "device %q is not connected" (with the link's last error).
class Tester {
 public:
  virtual ~Tester() = default;
  // True when the driver serves device `deviceId`.
  virtual bool Tests(std::string_view deviceId) = 0;
  // Reads each tag once, in order: one value per tag, its reading (the value, raw words and
  // response time as the run would emit them) or its quality and error. A tag whose address the
  // protocol cannot read is CONFIG_ERROR "device %q tag %q: <cause>". Nothing is emitted.
  virtual std::vector<tags::Value> TestRead(const base::Context& ctx, std::string_view deviceId,
                                            const std::vector<project::Tag>& tags) = 0;
  // A request the device must answer that needs no tag (a status request, a read of the
  // device's own identity); an error of kind kNoProbe when the protocol has none.
  virtual base::Result<Probed> Probe(const base::Context& ctx, std::string_view deviceId) = 0;
};

// `driver` as a Tester, or null when it cannot test.
Tester* TesterOf(Driver& driver);

// One device connection of a polled driver: made unconnected by the protocol's dial, opened by
// Connect. The poller asks Connected at the start of every pass, after every failed read and at
// the end of every cycle; a client that dropped its connection after a failed exchange answers
// false from then on. Close may be called on a connection that never connected, and twice.
// Connect and the spec's reads and writes are given a context: a blocked exchange ends when it
// stops (the descriptor is never closed under a task that uses it).
//
// The generic poller serialises every call on a connection it holds: the reads of its own task,
// the writes that come from the engine on other tasks, Connected and the Close of a connection it
// drops all run under one lock per connection. A protocol's Conn therefore needs no lock of its
// own for its exchanges, and a write can never interleave its bytes with a read.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Close() = 0;
  virtual base::Status Connect(const base::Context& ctx) = 0;
  virtual bool Connected() = 0;
};

struct Sample;
using Deliver = std::function<void(Sample)>;

// The kind of a listener's Run error when its link did not hold whatever its time up (held.hpp):
// it could not be made, or its protocol says it did not hold (a broker that hands the session to
// another client with the same identifier as soon as it is made). The driver goes on backing off
// as after a failed bind, instead of starting its back-off over.
inline constexpr base::ErrorKind kLinkNotHeld{"the link did not hold"};

// The receiving side of a pushed driver for one device. Run blocks while the listener receives
// and returns when the context ends (no error) or when it fails; either way the listener has
// stopped. It may call `deliver` from any task. Close releases what the listener holds; it is
// called after Run returns and at shutdown.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Close() = 0;
  virtual base::Status Run(const base::Context& ctx, Deliver deliver) = 0;
  // What the driver calls: Run, with `up` to call once the link is up (connected, subscribed:
  // whatever the protocol needs before values can come), at most once, from any task. The device
  // shows "connected" from then on, and the link's time up counts from then (held.hpp). A
  // listener that dials a peer overrides this; the default counts the link up from the start
  // (listeners that receive on the gateway's own side).
  virtual base::Status Listen(const base::Context& ctx, Deliver deliver,
                              const std::function<void()>& up) {
    up();
    return Run(ctx, std::move(deliver));
  }
};

// How a protocol's tags are addressed.
enum class Addressing : int {
  kRegister = 0,  // register type, address and quantity of the tag's source
  kText = 1,      // a text address in the source path, parsed by the protocol
};

using WriteFunc = std::function<base::Status(const base::Context& ctx, std::string_view tagId,
                                             const base::Json& value, std::string_view user)>;

// Gives the handle of a tag by identifier (see Deps::resolve).
using Resolver = std::function<TagHandle(std::string_view tagId)>;

// What a factory is given: one record per engine start, the same for every entry.
struct Deps {
  diag::LogFn logf;
  std::string dataDir;
  // The credential store's entry for an owner identifier and a field; empty when absent.
  std::function<std::string(std::string_view owner, std::string_view field)> secret;
  WriteFunc write;  // the engine's write bound to the source "mqtt-in"
  // The engine's write bound to the source a driver names ("pid", "sequence"); empty in runs
  // without an engine.
  std::function<WriteFunc(std::string_view source)> writeAs;
  // The running tag values, for drivers that read or follow other tags (the logic nodes); may be
  // null.
  tags::Store* tags = nullptr;
  // Objects of the packages above the engine, by type: the Modbus bus manager, the local API's
  // hand-over point of this run, the sequence nodes' interlock of this run.
  Services services;
  // Offers a tag a pushed driver found at run time to the running project; true when taken.
  std::function<bool(const project::Tag&)> discover;
  // Times the generic drivers' waits, back-offs and readings; the system clock when absent.
  base::Clock* clock = nullptr;
  // The handle of a tag of the run's project, for emit(handle, value); invalid for an identifier
  // the project does not hold. Call it while the driver is built (not on the value path: it looks
  // the tag up by name). Empty in runs without an engine: use Resolve below.
  Resolver resolve;
};

// deps.resolve(tagId), or an invalid handle when deps has no resolver.
inline TagHandle Resolve(const Deps& deps, std::string_view tagId) {
  return deps.resolve ? deps.resolve(tagId) : TagHandle();
}

// One value pushed to a listener.
struct Sample {
  std::string key;                      // names the tag(s), in the form the spec's Key gives
  std::vector<std::uint16_t> words;     // decoded by each tag's data type when value is absent
  std::optional<tags::AnyValue> value;  // a finished value, used unchanged
  base::Time at;                        // the device's time of the value; zero means now
  std::optional<project::Tag> tag;      // a tag to add when key names no known tag
  // With a quality, the sample carries no reading: the tags of the key take that quality and
  // `error` and keep their last value (an edge node that went offline, a lost broker).
  std::optional<tags::Quality> quality;
  std::string error;
};

// One write handed to a driver.
struct WriteRequest {
  project::Tag tag;                  // the tag being written, with its source address
  base::Json value;                  // in the tag's kind, its transform reversed
  std::vector<std::uint16_t> words;  // the codec's encoding of the value
};

// Builds the driver of one registry entry for the enabled devices it serves.
using Factory = std::function<base::Result<std::unique_ptr<Driver>>(
    const project::Project& project, const std::vector<project::Device>& devices,
    const Deps& deps)>;

// One driver made by BuildAll.
struct Built {
  std::unique_ptr<Driver> driver;
  std::vector<std::string> protocols;  // every id of the entry that made it, in registration order
};

}  // namespace tarveloquin::sources
