// The S7CommPlus client of one CPU connection: transport connection, a plain session opened with
// CreateObject, then reads of variables by symbol with GetMultiVariables. It is read-only. One
// lock serialises every operation; the lock wait and every exchange end by the caller's deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/isotcp/link.hpp"
#include "protocols/s7plus/address.hpp"
#include "protocols/s7plus/frames.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::s7plus {

struct Config {
  std::string host;
  int port = 0;  // 102 when 0
  int rack = 0;
  int slot = 0;                  // 1 when 0
  base::Duration timeout{};      // 5 s when 0 or below
  std::uint16_t localTsap = 0;   // 0x0100 when 0
  std::uint16_t remoteTsap = 0;  // 0x0300 | rack * 32 + slot when 0
};

// The config with its defaults applied, in the order of its fields.
Config WithDefaults(Config c);

class Client final : public sources::Conn {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  base::Status Connect(const base::Context& ctx) override;
  // Closes the connection and forgets the session; the sequence number is kept.
  void Close() override { link_.Close(); }
  bool Connected() override { return link_.Connected(); }

  // Reads the items (type names compared in lower case) with one request: each item's value or
  // error. A failure of the whole read goes to every item.
  ItemResults Read(const base::Context& ctx, std::span<const Item> items);
  ItemResults ReadSymbols(const base::Context& ctx, std::span<const Item> items);

  const Config& Settings() const { return cfg_; }
  std::uint32_t Session();
  // The next request carries the number after `seq` (for tests of the wrap after 0xFFFF).
  void SetSequenceForTest(std::uint16_t seq);

 private:
  base::Status ConnectLocked(const base::Context& ctx);
  std::uint16_t NextSeq();
  // One exchange of a request numbered `seq`: send, then receive until a response (keep-alives
  // are skipped). A transport failure, a telegram that does not decode, or a response to another
  // request drops the connection.
  base::Result<Bytes> RpcLocked(const base::Context& ctx, std::uint8_t version,
                                const Bytes& request, std::uint16_t function, std::uint16_t seq,
                                std::size_t maxReply);

  const Config cfg_;
  // Why this client can never connect (a rack or slot the called TSAP cannot hold).
  std::optional<base::Error> unusable_;
  isotcp::Link link_;
  std::uint32_t session_ = 0;  // of the connection that is up
  std::uint16_t seq_ = 0;
};

}  // namespace tarveloquin::protocols::s7plus
