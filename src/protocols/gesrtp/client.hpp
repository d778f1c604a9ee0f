// The SRTP client of one controller over TCP: a 56-octet initialisation when the link opens, then
// one request and one reply per read or write. A reply must carry its request's sequence number
// and may carry no more data than the request asked for; otherwise the link is out of step and is
// dropped. A status refusal by the controller keeps the link, and so does a request left without
// one octet of reply (its late reply is read past), unless the one before it was too. One lock
// serialises every operation; the lock wait and every exchange end by the caller's deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/gesrtp/address.hpp"
#include "protocols/gesrtp/frames.hpp"
#include "protocols/linkstream/link_conn.hpp"
#include "protocols/linkstream/linkstream.hpp"

namespace tarveloquin::protocols::gesrtp {

inline constexpr std::uint16_t kDefaultPort = 18245;

struct Config {
  std::string host;
  std::uint16_t port = 0;    // 18245 when 0
  base::Duration timeout{};  // 5 s when 0
};

Config WithDefaults(Config c);

class Client final : public linkstream::LinkConn {
 public:
  explicit Client(Config config) : LinkConn("gesrtp"), cfg_(WithDefaults(std::move(config))) {}
  ~Client() override { Close(); }

  // `n` octets from the address: words of R, AI and AQ (two octets each, low first), or octets
  // of I and Q from octet (Num - 1) / 8.
  base::Result<Bytes> ReadBytes(const base::Context& ctx, const Address& a, std::size_t n);
  // `words` words of `data` to a word memory.
  base::Status WriteBytes(const base::Context& ctx, const Address& a, int words, ByteView data);

  // The next request carries `seq` + 1 (for tests of the wrap after 255).
  void SetSequenceForTest(std::uint8_t seq);

 private:
  base::Result<std::unique_ptr<linkstream::Stream>> Open(const base::Context& ctx) override;
  std::uint8_t NextSeq() { return ++seq_; }  // wraps from 255 to 0
  // One exchange under the lock: the reply's data (the header's eight octets when nothing
  // follows it), at most `maxData` octets following the header.
  base::Result<Bytes> Exchange(const base::Context& ctx, std::uint8_t service, const Span& span,
                               ByteView data, std::size_t maxData);

  const Config cfg_;
  std::uint8_t seq_ = 0;  // guarded by mu_
  // The request of the link left without one octet of reply, whose reply may still come.
  std::optional<std::uint8_t> unanswered_;  // guarded by mu_
};

}  // namespace tarveloquin::protocols::gesrtp
