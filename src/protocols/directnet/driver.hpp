// The "automationdirect-directnet" driver's operations on the generic poller: a device's settings
// as a client Config, a tag's V-memory address and width, and tag reads and writes of the PLC's
// little-endian bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/directnet/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::directnet {

inline constexpr std::string_view kProtocol = "automationdirect-directnet";

// A polled tag: its reference address, the bytes of PLC memory its data type covers and the size
// of one little-endian element within them.
struct Item {
  int addr = 0;
  int bytes = 2;
  int elem = 2;
};

// The element size of a data type covering `bytes` bytes: 4 for the 32-bit types, 8 for the
// 64-bit ones, 2 for the rest.
int ElemOf(std::string_view dataType, int bytes);
// The device's parity word as the client's letter, as the line reads it (kLine): "even" E, "none"
// N in any case, anything else O.
std::string ParityOf(std::string_view parity);
base::Result<Config> ConfigOf(const project::Device& d);
// "<serial port> station <unit id>".
std::string LinkOf(const project::Device& d);
base::Result<Item> ItemOf(const project::Tag& t);

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item);
base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request);

sources::PolledKind<Config, Item> PolledDirectNet();
// The registry entry: PolledDirectNet with every device's Config given the run's table of serial
// lines, so the stations of one multi-drop line share it.
sources::DriverKind<Config> DirectNetKind();

}  // namespace tarveloquin::protocols::directnet
