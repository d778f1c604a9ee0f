// The "ethercat" source: a device is one slave of a ring, named by its interface and its ring
// position; a tag is a CoE object read and written by SDO transfers or a range of the slave's
// registers. All devices on one interface share its master.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.hpp"
#include "project/device.hpp"
#include "protocols/ethercat/address.hpp"
#include "protocols/ethercat/codec.hpp"
#include "protocols/ethercat/master.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::ethercat {

inline constexpr std::string_view kProtocol = "ethercat";

struct Config {
  std::string iface;          // the interface or in-memory segment
  std::int64_t position = 0;  // the slave's ring position, checked by the dial
  base::Duration timeout{};
};

// The device's hold on its interface's master: taken by Connect, given back by Close.
class Conn final : public sources::Conn {
 public:
  explicit Conn(Config config) : cfg_(std::move(config)) {}
  ~Conn() override { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Takes the interface's master and checks that the ring has the slave's position.
  base::Status Connect(const base::Context& ctx) override;
  // A held master whose link has not failed, and whose slave has not been lost since Connect; a
  // failed master is replaced by the next dial, a lost slave is looked for by the next Connect
  // (which the poller makes with the device's back-off).
  bool Connected() override;
  void Close() override;

  base::Result<Value> ReadValue(const base::Context& ctx, const Ref& ref);
  base::Status Write(const base::Context& ctx, const Ref& ref, const base::Json& value);

 private:
  std::shared_ptr<Master> Held();
  int Position() const { return static_cast<int>(cfg_.position); }
  // Notes a failure that lost the slave (kind kSlaveLost).
  template <typename T>
  T Noted(T result);

  const Config cfg_;
  std::mutex mu_;
  std::shared_ptr<Master> m_;  // guarded by mu_
  bool lost_ = false;          // guarded by mu_
};

base::Result<Config> ConfigOf(const project::Device& d);
std::string LinkOf(const project::Device& d);
// A decoded value as the tag carries it: an unsigned integer below 2^63 as a signed one, above
// as an unsigned one (sources::SignedWhereItFits).
tags::AnyValue TagValueOf(const Value& v);
sources::PolledKind<Config, Ref> PolledEthercat();

}  // namespace tarveloquin::protocols::ethercat
