// The read-only "profinet" source: a device found by DCP, each tag some bytes of one subslot's
// input or output data, read by a record read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "project/device.hpp"
#include "protocols/profinet/address.hpp"
#include "protocols/profinet/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::profinet {

inline constexpr std::string_view kProtocol = "profinet";

// The device's connection: the client it owns, usable after a Connect until a network failure.
class Conn final : public sources::Conn {
 public:
  explicit Conn(Config config) : c_(std::move(config)) {}
  // Finds the device by DCP and reads its I&M0 record.
  base::Status Connect(const base::Context& ctx) override;
  bool Connected() override { return ok_; }
  void Close() override;

  Client& C() { return c_; }
  // The tag's words; a network failure marks the connection unusable.
  base::Result<std::vector<std::uint16_t>> Read(const base::Context& ctx, const Ref& ref);

 private:
  Client c_;
  bool ok_ = false;  // on the poll task only
};

base::Result<Config> ConfigOf(const project::Device& d);
std::string LinkOf(const project::Device& d);
// The words of `bytes` data bytes from `byte` on: one byte as one word, else pairs, high byte
// first, an odd count completed with a zero byte.
base::Result<std::vector<std::uint16_t>> WordsOf(const IOData& io, const Ref& ref);
sources::PolledKind<Config, Ref> PolledProfinet();

}  // namespace tarveloquin::protocols::profinet
