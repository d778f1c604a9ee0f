// The read-only "mbus" driver on the generic poller. A meter answers with one whole telegram, so
// a tag names a record in it; all tags of a device share one data request, whose telegram (or
// error) serves every read within 750 ms of its reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/mbus/address.hpp"
#include "protocols/mbus/client.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::mbus {

inline constexpr std::string_view kProtocol = "mbus";
inline constexpr base::Duration kShareWindow = std::chrono::milliseconds(750);

// A serial client on the device's port at its baud (2400 when 0) for its primary address (the
// low 8 bits of the unit id; 0 polls 1): each attempt waits the form's "Timeout (ms)" (5 s when
// 0), with 2 repeats.
Config ConfigOf(const project::Device& d);
// "/dev/ttyS0 address 5".
std::string LinkOf(const project::Device& d);

// One dialled meter: its client, and the last data request's telegram or error.
class Meter final : public sources::Conn {
 public:
  explicit Meter(Config config) : client_(std::move(config)), clock_(*client_.Settings().clock) {}

  // SND_NKE; the next read goes to the meter.
  base::Status Connect(const base::Context& ctx) override;
  void Close() override;
  // The link is initialised and no read has failed since.
  bool Connected() override;

  // The shared telegram: the stored result when its reply came less than 750 ms ago, else one
  // data request. A failed request marks the meter not connected. `fresh`: always a data request
  // (a test asks the meter, never what a round kept), stored for the round's tags.
  base::Result<Telegram> Current(const base::Context& ctx, bool fresh = false);
  Client& Link() { return client_; }

 private:
  Client client_;
  base::Clock& clock_;
  sources::ExchangeLock mu_;
  bool open_ = false;                // guarded by mu_
  base::Result<Telegram> last_;      // guarded by mu_; read only once `at_` is set
  std::optional<base::Instant> at_;  // guarded by mu_
  std::string cutLogged_;            // guarded by mu_; the early end last logged
};

// The record a selector names: a number or a text.
base::Result<tags::AnyValue> ValueOf(const Telegram& t, const Selector& s);
base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Meter& meter, const Selector& s);
// ReadValue from a data request of its own.
base::Result<tags::AnyValue> ReadFresh(const base::Context& ctx, Meter& meter, const Selector& s);

// The registry entry; its meters share the serial lines of the run's table and its clock.
sources::DriverKind<Config> MbusKind();

}  // namespace tarveloquin::protocols::mbus
