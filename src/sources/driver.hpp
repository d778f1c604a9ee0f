// The contract between the engine and the source drivers: the interfaces a driver implements, the
// records that cross between them, and the operation records of the generic polled and pushed
// drivers.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "device/status.hpp"
#include "diag/log_fn.hpp"
#include "project/project.hpp"
#include "tags/value.hpp"

namespace tarveloquin::sources {

// The shared read-only error. A driver whose address or area cannot be written makes it the cause
// of its Write error, its own words after the shared text:
//   base::Error::Wrap(fmt::format("read-only: {} registers are read-only on Modbus", space),
//                     ReadOnlyError())
// The engine tests for the kind, never the text, and answers the write as refused.
inline constexpr base::ErrorKind kReadOnly{"read-only"};
inline base::Error ReadOnlyError() { return base::Error("read-only", &kReadOnly); }

// Called by a driver's tasks with every reading and quality change.
using Emit = std::function<void(tags::Value)>;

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

// One device connection of a polled driver: made unconnected by the protocol's Dial, opened by
// Connect. The poller asks Connected at the start of every pass, after every failed read and at
// the end of every cycle; a client that dropped its connection after a failed exchange answers
// false from then on. Close may be called on a connection that never connected, and twice.
// Connect and the spec's reads are given the poller's context: a blocked exchange ends when it
// stops (the descriptor is never closed under a task that uses it).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Close() = 0;
  virtual base::Status Connect(const base::Context& ctx) = 0;
  virtual bool Connected() = 0;
};

struct Sample;
using Deliver = std::function<void(Sample)>;

// The receiving side of a pushed driver for one device. Run blocks while the listener receives
// and returns when the context ends (no error) or when it fails; either way the listener has
// stopped. It may call `deliver` from any task. Close releases what the listener holds; it is
// called after Run returns and at shutdown.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Close() = 0;
  virtual base::Status Run(const base::Context& ctx, Deliver deliver) = 0;
};

// How a protocol's tags are addressed.
enum class Addressing : int {
  kRegister = 0,  // register type, address and quantity of the tag's source
  kText = 1,      // a text address in the source path, parsed by the protocol
};

using WriteFunc = std::function<base::Status(const base::Context& ctx, std::string_view tagId,
                                             const base::Json& value, std::string_view user)>;

// What a factory is given: one record per engine start, the same for every entry.
struct Deps {
  diag::LogFn logf;
  std::string dataDir;
  // The credential store's entry for an owner identifier and a field; empty when absent.
  std::function<std::string(std::string_view owner, std::string_view field)> secret;
  // Objects the engine shares with particular drivers: "modbus.manager", "local-api", "pid:tags",
  // "pid:write", "sequence:tags", "sequence:write", "sequence:lock".
  std::map<std::string, std::any, std::less<>> shared;
  WriteFunc write;  // the engine's write bound to the source "mqtt-in"
  // Offers a tag a pushed driver found at run time to the running project; true when taken.
  std::function<bool(const project::Tag&)> discover;
  // Times the generic drivers' waits, back-offs and readings; the system clock when absent.
  base::Clock* clock = nullptr;
};

// One value pushed to a listener.
struct Sample {
  std::string key;                   // names the tag(s), in the form the spec's Key gives
  std::vector<std::uint16_t> words;  // decoded by each tag's data type when value is absent
  std::optional<base::Json> value;   // a finished value, used unchanged
  base::Time at;                     // the device's time of the value; zero means now
  std::optional<project::Tag> tag;   // a tag to add when key names no known tag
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

// A parsed tag address, as a protocol's Parse makes it and its Read, ReadValue and Write take it.
using Address = std::any;

// The operations a polled protocol hands to the generic polled driver.
struct PolledSpec {
  std::string name;  // the first word of its log lines ("s7", "fins")
  std::function<base::Result<std::unique_ptr<Conn>>(const project::Device&)> dial;
  std::function<base::Result<Address>(const project::Tag&)> parse;  // once, at the build
  std::function<base::Result<std::vector<std::uint16_t>>(const base::Context&, Conn&,
                                                         const Address&)>
      read;
  // When set, used instead of read.
  std::function<base::Result<base::Json>(const base::Context&, Conn&, const Address&)> readValue;
  std::function<std::string(const project::Device&)> link;
  // Empty for a read-only protocol.
  std::function<base::Status(Conn&, const Address&, const WriteRequest&)> write;
};

// The operations a pushed protocol hands to the generic pushed driver.
struct PushedSpec {
  std::string name;
  // Called each time the device starts listening, with its configured tags.
  std::function<base::Result<std::unique_ptr<Listener>>(const project::Device&,
                                                        const std::vector<project::Tag>&)>
      bind;
  std::function<base::Result<std::string>(const project::Tag&)> key;  // once per tag
  std::function<std::string(const project::Device&)> link;
  // The device's silence limit; 0 or less means the default. May be empty.
  std::function<base::Duration(const project::Device&)> silence;
  bool noWatchdog = false;
};

}  // namespace tarveloquin::sources
