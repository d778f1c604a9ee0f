// The Logix CIP client of one chassis: an EtherNet/IP session with its communication module,
// and Read Tag and Write Tag by symbolic name (several Read Tags in one Multiple Service Packet),
// each sent unconnected through the Connection Manager to the controller's slot. One lock
// serialises every operation; the lock wait and every exchange end by the caller's deadline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/abcip/frames.hpp"
#include "protocols/enip/link.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::abcip {

struct Config {
  std::string host;
  std::uint16_t port = 0;    // 44818 when 0
  int slot = 0;              // its low byte is the route's link address
  base::Duration timeout{};  // 3 s when 0
};

Config WithDefaults(Config c);

struct TagValue {
  std::uint16_t type = 0;  // the CIP data type code
  Bytes bytes;             // the elements in the controller's layout
};

class Client final : public sources::Conn {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  base::Status Connect(const base::Context& ctx) override { return link_.Connect(ctx); }
  void Close() override { link_.Close(); }
  bool Connected() override { return link_.Connected(); }

  // `count` elements of a tag. A partial transfer counts as a read of what came.
  base::Result<TagValue> ReadTag(const base::Context& ctx, std::string_view tag, int count);
  // The identity object's attributes (Get Attribute All of class 1, instance 1): the product name
  // the controller gives.
  base::Result<std::string> ReadIdentity(const base::Context& ctx);
  // One element of each tag, each as ReadTag(ctx, tag, 1) gives it alone, read with Multiple
  // Service Packets of as many Read Tags as an unconnected message holds (a packet the
  // controller finds too large to answer is read again in halves). An error of the whole call
  // (the connection, the encapsulation) stands for every tag; a controller (or the module that
  // routes to it) that answers the packet with "service not supported" gives one of kind
  // sources::kManyRefused; another error of the packet, or a reply that is no packet's answer,
  // one of kind sources::kManyFailed.
  base::Result<std::vector<base::Result<TagValue>>> ReadTags(
      const base::Context& ctx, std::span<const std::string* const> tags);
  // `count` elements of `type`; a partial transfer is refused (base::Is(err, kPartialTransfer)).
  base::Status WriteTag(const base::Context& ctx, std::string_view tag, std::uint16_t type,
                        int count, ByteView data);

 private:
  // One CIP request to the controller under the lock (connecting when needed), its reply parsed;
  // `reply` keeps the bytes the parsed data points into.
  base::Result<CipReply> Request(const base::Context& ctx, ByteView request, Bytes& reply);
  // The exchange of Request, the reply unparsed.
  base::Status Send(const base::Context& ctx, ByteView request, Bytes& reply);
  // Reads the tags at `batch` (indexes into `requests` and `out`) into `out`: one packet, or a
  // plain Read Tag for a batch of one.
  base::Status ReadBatch(const base::Context& ctx, std::span<const Bytes> requests,
                         std::span<const std::size_t> batch,
                         std::vector<base::Result<TagValue>>& out);

  const Config cfg_;
  enip::Link link_;
};

}  // namespace tarveloquin::protocols::abcip
