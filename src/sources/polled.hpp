// The generic polled driver: one poller per device (its rounds on a task pool shared by the
// driver's devices) that connects with back-off, reads each due tag with the protocol's
// operations, and reports values, qualities and status. A request-response protocol describes
// itself with a PolledSpec and registers it with RegisterPolled; the driver, its tasks, its writes
// and its registry entry come from here.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "project/project.hpp"
#include "sources/driver.hpp"
#include "sources/registry.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::sources {

// What one read gives: a finished value, or the registers read, which the poller decodes by the
// tag's data type, byte order and bit and keeps as the value's raw words (words that do not
// decode give CONFIG_ERROR with the codec's text). A read returns either form directly:
// `return 21.5;`, `return tags::AnyValue(text);`, `return words;`.
struct Reading {
  template <typename T>
  requires std::constructible_from<tags::AnyValue, T> Reading(T&& v)
      : value(tags::AnyValue(std::forward<T>(v))) {}                              // NOLINT
  Reading(std::vector<std::uint16_t> registers) : words(std::move(registers)) {}  // NOLINT

  std::optional<tags::AnyValue> value;
  std::vector<std::uint16_t> words;  // the registers read; empty when value is set
};

// One result per tag of a many-tag read: the tag's reading or its own error.
using Readings = std::vector<base::Result<Reading>>;

// A protocol's own per-item results (words or values) as the readings of a many-tag read.
template <typename T>
base::Result<Readings> ToReadings(base::Result<std::vector<base::Result<T>>> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  Readings out;
  out.reserve(read->size());
  for (auto& one : *read) {
    // Made in place: g++ warns of a Reading moved into the result whose value is empty.
    if (one) {
      out.emplace_back(std::in_place, std::move(*one));
    } else {
      out.emplace_back(std::unexpect, std::move(one.error()));
    }
  }
  return out;
}

// The kind of a many-tag read's error that says the device does not take the many-tag form: a
// protocol error that refuses a well-formed request of several items where one item is answered
// (the protocol's own "service not supported", "wrong item count"). The poller logs it once and
// reads that device one tag per request from then on. Name only real refusals with it: a
// passing error (busy, out of memory) is every tag's error and the form is kept.
inline constexpr base::ErrorKind kManyRefused{"many-tag read refused"};

// The kind of a many-tag read's error that says this request failed, not its tags: an answer
// that does not parse or does not match the request. The poller reads the round's tags one by
// one at once (as it does after a time-out of the whole call) and keeps the form unless this
// happens several rounds in a row while single reads answer; even then it is tried again after a
// while, or once the device is back after a failed connection attempt.
inline constexpr base::ErrorKind kManyFailed{"many-tag read failed"};

// The operations of a polled protocol whose devices read into `Config` and whose tag addresses
// parse into `Address`. Every operation but write is required.
template <typename Config, typename Address>
struct PolledSpec {
  std::string name;  // the first word of its log lines ("s7", "fins")
  // Makes the unconnected connection of a device; called before every connection attempt.
  std::function<base::Result<std::unique_ptr<Conn>>(const Configured<Config>&)> dial;
  // Reads a tag's address: once per polled tag when the driver is built, and for a write to a
  // tag the driver does not poll.
  std::function<base::Result<Address>(const project::Tag&)> parse;
  // Reads one tag on the poller's task. `conn` is the device's connection, connected when the
  // read starts.
  std::function<base::Result<Reading>(const base::Context&, Conn& conn, const Address&)> read;
  // Optional: reads several due tags in as few requests as the protocol allows, on the poller's
  // task, `conn` connected when it starts. `addresses` are a round's due tags (two or more) in
  // the device's order; the answer holds one result per address in that order, each what `read`
  // would have given for it alone (a refused item is that tag's error; a tag whose own request
  // lost the link has that error, the tags not read then the lost link's). An error of the whole
  // call stands for every tag, except: one of kind kManyRefused turns the device back to `read`
  // for good, this round included; a time-out (or an answer whose every tag timed out) or one
  // of kind kManyFailed has the round read tag by tag, on a new link when the client closed its
  // own; a lost link has the next round read tag by tag. What follows from each is the device's
  // FaultPolicy's (faults.hpp). Without it every tag is a request of its own.
  std::function<base::Result<Readings>(const base::Context&, Conn& conn,
                                       std::span<const Address* const> addresses)>
      readMany;
  // The link shown in the device's status; once per device, when the driver is built.
  std::function<std::string(const Configured<Config>&)> link;
  // Writes one tag on the caller's task, with the caller's context. Empty for a read-only
  // protocol.
  std::function<base::Status(const base::Context&, Conn& conn, const Address&, const WriteRequest&)>
      write;
  // Optional: a request the device must answer that needs no tag, for a connection test of a
  // device without one (Tester::Probe), on the caller's task with `conn` connected. Answers the
  // request as the test's message names it ("ReadProperty of device 5"). A protocol whose
  // connecting is a handshake (connectAnswers) needs one for a test on the run's link.
  std::function<base::Result<std::string>(const base::Context&, Conn& conn, const project::Device&)>
      probe;
  // Optional: the read of a connection test, for a protocol whose `read` may answer from what the
  // link keeps (values the device reported unasked): this one asks the device. Without it a test
  // reads with `read`.
  std::function<base::Result<Reading>(const base::Context&, Conn& conn, const Address&)> testRead;
  // Connecting is itself an exchange of the protocol that the device must answer (a session, an
  // association): a test that makes the link (the run does not hold it) takes the handshake as
  // the device's answer. A test on the run's link needs a request of its own: give the protocol
  // a probe. Leave it false for a link that
  // opens without a word from the device (a UDP socket, a serial port, a bare TCP connection);
  // without a probe such a device is checked only by reading a tag.
  bool connectAnswers = false;
  // The many-tag read answers each item's own refusal inside its answer (SNMP's bindings): a tag
  // answered with an error when read alone then says nothing of why a many-tag read failed, and
  // is not read apart for it. Leave it false where one refused item fails the request of several
  // (MC 3E, FINS: one end code for the whole batch).
  bool refusalsInAnswer = false;
  // A read that gets no answer in its time is still counted as a time-out by the fault rules;
  // false shows its tag with the quality of other read errors (BAD) rather than TIMEOUT, for a
  // protocol whose no-reply error is told as such (SNMP).
  bool timeoutQuality = true;
};

// A polled protocol's registry entry: its ids, how a device's settings read into its Config, and
// its operations. Tags are addressed by text.
template <typename Config, typename Address>
struct PolledKind {
  std::vector<std::string> protocols;
  // Reads and checks a device's settings, once per device and run; an error fails the run's
  // start with "device %q: <error>".
  std::function<base::Result<Config>(const project::Device&)> parse;
  PolledSpec<Config, Address> spec;
};

namespace detail {

// A parsed address with its type erased; only the spec that made it reads it back.
using ErasedAddress = std::shared_ptr<const void>;

// The spec with its types erased, as the poller runs it.
struct PolledOps {
  std::string name;
  std::function<base::Result<ErasedAddress>(const project::Tag&)> parse;
  std::function<base::Result<Reading>(const base::Context&, Conn&, const void*)> read;
  std::function<base::Result<Readings>(const base::Context&, Conn&, std::span<const void* const>)>
      readMany;
  std::function<base::Status(const base::Context&, Conn&, const void*, const WriteRequest&)> write;
  std::function<base::Result<std::string>(const base::Context&, Conn&, const project::Device&)>
      probe;
  std::function<base::Result<Reading>(const base::Context&, Conn&, const void*)> testRead;
  bool connectAnswers = false;
  bool refusalsInAnswer = false;
  bool timeoutQuality = true;
};

// One device with its dial bound to its settings.
struct PolledDevice {
  project::Device device;
  std::function<base::Result<std::unique_ptr<Conn>>()> dial;
  std::string link;
};

base::Result<std::unique_ptr<Driver>> NewPolled(PolledOps ops, const project::Project& project,
                                                std::vector<PolledDevice> devices,
                                                const Deps& deps);

template <typename Config, typename Address>
PolledOps Erase(const PolledSpec<Config, Address>& spec) {
  PolledOps ops;
  ops.name = spec.name;
  ops.parse = [parse = spec.parse](const project::Tag& tag) -> base::Result<ErasedAddress> {
    auto parsed = parse(tag);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::make_shared<const Address>(std::move(*parsed));
  };
  ops.read = [read = spec.read](const base::Context& ctx, Conn& conn, const void* address) {
    return read(ctx, conn, *static_cast<const Address*>(address));
  };
  if (spec.readMany) {
    ops.readMany = [readMany = spec.readMany](const base::Context& ctx, Conn& conn,
                                              std::span<const void* const> erased) {
      std::vector<const Address*> addresses;
      addresses.reserve(erased.size());
      for (const void* a : erased) addresses.push_back(static_cast<const Address*>(a));
      return readMany(ctx, conn, addresses);
    };
  }
  ops.probe = spec.probe;
  if (spec.testRead) {
    ops.testRead = [testRead = spec.testRead](const base::Context& ctx, Conn& conn,
                                              const void* address) {
      return testRead(ctx, conn, *static_cast<const Address*>(address));
    };
  }
  ops.connectAnswers = spec.connectAnswers;
  ops.refusalsInAnswer = spec.refusalsInAnswer;
  ops.timeoutQuality = spec.timeoutQuality;
  if (spec.write) {
    ops.write = [write = spec.write](const base::Context& ctx, Conn& conn, const void* address,
                                     const WriteRequest& request) {
      return write(ctx, conn, *static_cast<const Address*>(address), request);
    };
  }
  return ops;
}

template <typename Config, typename Address>
std::vector<PolledDevice> BindDevices(const PolledSpec<Config, Address>& spec,
                                      std::vector<Configured<Config>> devices) {
  std::vector<PolledDevice> out;
  out.reserve(devices.size());
  for (Configured<Config>& d : devices) {
    auto shared = std::make_shared<const Configured<Config>>(std::move(d));
    out.push_back(PolledDevice{
        .device = shared->device,
        .dial = [dial = spec.dial, shared] { return dial(*shared); },
        .link = spec.link ? spec.link(*shared) : std::string(),
    });
  }
  return out;
}

}  // namespace detail

// Builds the driver for `devices` over the project's enabled, non-calculated tags. A tag whose
// address the spec cannot parse fails the build with "device %q tag %q: <cause>". The driver is
// also a Writer; CanWrite holds when the spec has a write operation.
template <typename Config, typename Address>
base::Result<std::unique_ptr<Driver>> NewPolled(const PolledSpec<Config, Address>& spec,
                                                const project::Project& project,
                                                std::vector<Configured<Config>> devices,
                                                const Deps& deps) {
  return detail::NewPolled(detail::Erase(spec), project,
                           detail::BindDevices(spec, std::move(devices)), deps);
}

// The registry entry of a polled kind: text addressing, the generic polled driver.
template <typename Config, typename Address>
DriverKind<Config> AsDriverKind(PolledKind<Config, Address> kind) {
  DriverKind<Config> driver;
  driver.addressing = Addressing::kText;
  driver.protocols = std::move(kind.protocols);
  driver.parse = std::move(kind.parse);
  driver.make = [spec = std::move(kind.spec)](const project::Project& project,
                                              std::vector<Configured<Config>> devices,
                                              const Deps& deps) {
    return NewPolled(spec, project, std::move(devices), deps);
  };
  return driver;
}

// Registers a polled protocol from its static initialiser (wrapped in base::MustRegister):
//   const bool kRegistered = base::MustRegister(sources::RegisterPolled(PolledKind<...>{...}));
template <typename Config, typename Address>
base::Status RegisterPolled(PolledKind<Config, Address> kind) {
  const auto& s = kind.spec;
  if (!s.dial || !s.parse || !s.read) {
    return base::Failf("polled driver {} lacks dial, parse or read", base::Quote(s.name));
  }
  return RegisterWith(AsDriverKind(std::move(kind)));
}

// The words decoded by the tag's data type, byte order and bit; the codec's error when they do not
// decode (a type the codec does not know included).
base::Result<tags::AnyValue> DecodeWords(const project::Tag& tag,
                                         std::span<const std::uint16_t> words);

// Bytes of a device that stores values least significant byte first, as register words in the
// codec's default order: each whole element of `elementSize` bytes is reversed (trailing bytes
// of a partial element are ignored), then the bytes are paired high byte first (an odd count
// gets a zero byte at the end; a single byte gives one word holding it).
base::Result<std::vector<std::uint16_t>> LittleEndianWords(std::span<const std::uint8_t> bytes,
                                                           int elementSize);

// Registers to read for a tag of the data type (read as documents write it): 2 for the 32-bit
// types, 4 for the 64-bit ones, 1 for everything else and for a text that is no data type.
int WordCount(std::string_view dataType);

}  // namespace tarveloquin::sources
