// For tests: a Modbus device in memory behind the Link interface. It answers reads of the
// addresses it holds, refuses a read that touches an address it lacks with exception 02, applies
// writes, and records every request. A script of errors (or a hook) stands in for its answers where
// a test needs time-outs, other exceptions or failed opens.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "project/project.hpp"
#include "protocols/modbus/bus.hpp"
#include "protocols/modbus/link.hpp"
#include "tags/value.hpp"

namespace tarveloquin::protocols::modbus::testing {

struct Request {
  std::uint8_t unit = 0;
  std::uint8_t function = 0;
  int address = 0;
  int quantity = 0;                   // of a read, or the number of values written
  std::vector<std::uint16_t> values;  // of a write

  bool operator==(const Request&) const = default;
};

class FakeDevice {
 public:
  // `clock`, when given, moves by `delay` on every exchange, so round trips are not zero.
  explicit FakeDevice(base::FakeClock* clock = nullptr) : clock_(clock) {}

  // The memory of each space: a present key is an address the device has.
  std::map<int, std::uint16_t> holding, input, coils, discrete;
  base::Duration delay = std::chrono::milliseconds(1);

  // The next exchanges fail with these errors, in order, instead of being answered.
  void Script(std::vector<Error> errors);
  // Every exchange fails with this error while set.
  void FailAll(std::optional<Error> err);
  // The next opens of a link fail with these errors, in order.
  void FailOpens(std::vector<Error> errors);
  // Decides an exchange before the memory does: an error, an exception code (as an answer), or
  // nothing to answer from memory.
  using Hook = std::function<std::optional<Result<std::uint8_t>>(const Request&)>;
  void SetHook(Hook hook);

  // The device ends the link after every answer, as some gateways do: the link shows it ended
  // (Link::PeerEnded) until it is opened again.
  std::atomic<bool> endsLinks = false;

  std::vector<Request> Requests();
  void ClearRequests();
  int Opens();

  // The factory a Manager takes.
  LinkFactory Links();

 private:
  friend class FakeLink;
  Result<Bytes> Answer(std::uint8_t unit, ByteView pdu);
  Status Open();

  base::FakeClock* clock_;
  std::mutex mu_;
  std::deque<Error> script_;
  std::optional<Error> always_;
  std::deque<Error> opens_;
  Hook hook_;
  std::vector<Request> requests_;
  int openCalls_ = 0;
};

// The path of the pymodbus peer (testdata/modbus_peer.py) the peer tests run.
std::string PeerScript();

// A Modbus TCP device at 127.0.0.1:`port` for tests against a real server: 300 ms time-out, no
// retries, no pacing, reconnects after 200 ms backing off to 400 ms, gaps of up to 5 merged.
project::Device TcpDevice(std::string id, int port, int unit);
// A device at plc:502, unit 1, for a FakeDevice's links on a fake clock: the default limits with
// no retries and no pacing.
project::Device MemoryDevice(std::string id, std::string name);

// What the fault rules make of an error, by its kinds alone: "time-out", "link lost", "refused",
// "spoiled", or "none" for an error they cannot place.
std::string RuleKind(const base::Error& err);

// The first value a poller of `device` gives its one holding-register tag "t" (address 0,
// uint16, polled every 100 ms), through a source of its own.
tags::Value FirstValue(const project::Device& device);

}  // namespace tarveloquin::protocols::modbus::testing
