// The MC protocol 3E (binary) client of one controller over TCP: batch reads and writes of word
// and bit devices, one request and one response per exchange. One lock serialises every
// operation; the lock wait and every exchange end by the caller's deadline. 3E frames carry no
// request number, so an exchange that fails on the wire closes the connection: a late response
// goes with it and is never read as the answer to the next request.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/link_conn.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/melsec/address.hpp"
#include "protocols/melsec/frames.hpp"

namespace tarveloquin::protocols::melsec {

struct Config {
  std::string host;
  std::uint16_t port = 0;    // 5007 when 0
  base::Duration timeout{};  // 5 s when 0
};

Config WithDefaults(Config c);

class Client final : public linkstream::LinkConn {
 public:
  explicit Client(Config config) : LinkConn("melsec"), cfg_(WithDefaults(std::move(config))) {}
  ~Client() override { Close(); }

  // `count` words from the address up, two bytes each, low byte first.
  base::Result<Bytes> ReadWords(const base::Context& ctx, const Address& a, int count);
  base::Status WriteWords(const base::Context& ctx, const Address& a,
                          std::span<const std::uint16_t> words);
  base::Result<std::vector<bool>> ReadBits(const base::Context& ctx, const Address& a, int count);
  base::Status WriteBits(const base::Context& ctx, const Address& a, const std::vector<bool>& bits);
  // A random read of 1 to kMaxRandomPoints points: the response data (see BuildRandomRead). A
  // station that does not take the command answers with an error of kind sources::kManyRefused.
  base::Result<Bytes> ReadRandom(const base::Context& ctx, std::span<const DevicePoint> words,
                                 std::span<const DevicePoint> dwords);

 private:
  base::Result<std::unique_ptr<linkstream::Stream>> Open(const base::Context& ctx) override;
  // Sends the request and reads its whole response, bounded by `dataAsked` (see MaxBody).
  base::Result<Bytes> RpcLocked(const base::Context& ctx, const Bytes& request,
                                std::size_t dataAsked);
  // Takes the lock and runs one exchange; the response data after a zero end code.
  base::Result<Bytes> Exchange(const base::Context& ctx, const Bytes& request,
                               std::size_t dataAsked);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::melsec
