// In-memory switch segments: links attached to one segment exchange frames as on one Ethernet
// switch, with no hardware. Segments are found by name; only tests and simulations register one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/clocked_queue.hpp"
#include "protocols/rawlink/rawlink.hpp"

namespace tarveloquin::protocols::rawlink {

class MemLink;

class MemSwitch : public std::enable_shared_from_this<MemSwitch> {
 public:
  // Receives wait on `clock`, so a test moves their time-outs with a fake clock.
  explicit MemSwitch(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // A new link on the segment. A 6-byte `mac` is its address; otherwise it gets the next
  // automatic one, 02:00:00:00:HH:LL from a counter that starts at 1.
  std::shared_ptr<MemLink> Attach(std::span<const std::uint8_t> mac = {});
  // The links attached through Open, in the order of opening (closed ones included).
  std::vector<std::shared_ptr<MemLink>> Opened() const;

 private:
  friend class MemLink;
  friend base::Result<std::shared_ptr<Link>> Open(std::string_view name);

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<MemLink>> ports_;   // guarded by mu_
  std::uint32_t next_ = 0;                      // guarded by mu_
  std::vector<std::weak_ptr<MemLink>> opened_;  // guarded by mu_
};

class MemLink final : public Link, public std::enable_shared_from_this<MemLink> {
 public:
  static constexpr std::size_t kQueue = 256;

  MemLink(std::shared_ptr<MemSwitch> sw, const Mac& mac) : sw_(std::move(sw)), mac_(mac) {}
  ~MemLink() override { (void)Close(); }

  base::Status Close() override;
  Mac MAC() const override { return mac_; }
  base::Result<Frame> Receive(const base::Context& ctx, base::Duration timeout) override;
  base::Status Send(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
                    std::uint16_t type, std::span<const std::uint8_t> payload) override;

 private:
  std::shared_ptr<MemSwitch> sw_;
  const Mac mac_;
  base::ClockedQueue<Frame> in_{kQueue};
};

// For tests and simulations: the segment `name` exists until the guard ends, and Open of that
// name attaches to it (before any network interface of the same name).
class TestSegment {
 public:
  explicit TestSegment(std::string name, base::Clock& clock = base::SystemClock());
  ~TestSegment();
  TestSegment(const TestSegment&) = delete;
  TestSegment& operator=(const TestSegment&) = delete;

  MemSwitch& Switch() { return *sw_; }

 private:
  std::string name_;
  std::shared_ptr<MemSwitch> sw_;
};

}  // namespace tarveloquin::protocols::rawlink
