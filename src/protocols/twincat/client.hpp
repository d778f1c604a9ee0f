// The ADS client of one TwinCAT runtime: one AMS/TCP connection to the target's router (the
// shared link of the TCP controller clients, linkstream::LinkConn, with its buffered reader),
// requests addressed by AMS Net Id and port, and PLC variables read and written through symbol
// handles that are asked for once and cached. One lock serialises every request; the lock wait and
// every exchange end by the caller's deadline.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/link_conn.hpp"
#include "protocols/twincat/address.hpp"
#include "protocols/twincat/frames.hpp"

namespace tarveloquin::protocols::twincat {

struct Config {
  std::string host;
  std::uint16_t port = 0;        // 48898 when 0
  std::string targetNetId;       // empty: the host's IPv4 address followed by ".1.1"
  std::uint16_t targetPort = 0;  // 851 when 0
  std::string sourceNetId;       // empty: derived from the connection's local address
  std::uint16_t sourcePort = 0;  // 33000 when 0
  base::Duration timeout{};      // 5 s when 0
};

Config WithDefaults(Config c);
// A host is given and the Net Ids that are given parse.
base::Status Validate(const Config& c);
struct NetIDs {
  NetID target;
  NetID source;  // zero: derive it once connected
};
base::Result<NetIDs> ResolveNetIDs(const Config& c);

class Client final : public linkstream::LinkConn {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  // A ReadDeviceInfo: proves the AMS route to the target runtime.
  base::Status Connect(const base::Context& ctx) override;
  // Releases the cached handles while connected, forgets them and drops the connection.
  void Close() override;

  base::Result<DeviceInfo> ReadDeviceInfo(const base::Context& ctx);
  base::Result<Bytes> Read(const base::Context& ctx, std::uint32_t group, std::uint32_t offset,
                           std::uint32_t length);
  base::Status Write(const base::Context& ctx, std::uint32_t group, std::uint32_t offset,
                     ByteView data);
  // The variable's bytes through its handle; a stale handle (0x710, 0x711) is renewed once.
  base::Result<Bytes> ReadSymbol(const base::Context& ctx, const std::string& name,
                                 std::uint32_t size);
  base::Status WriteSymbol(const base::Context& ctx, const std::string& name, ByteView data);
  struct SymbolRead {
    const std::string* name;
    std::uint32_t size;
  };
  // Each variable's bytes, as ReadSymbol gives them alone, read with sum reads of at most
  // kMaxSumItems sub-requests (handles asked for one by one, once). A lost link is the error of
  // the variables not read; ADS errors 0x701 and 0x702 of a sum read (the runtime does not take
  // it) fail the call with kind sources::kManyRefused, another ADS error or a reply that is no
  // sum read's with kind sources::kManyFailed.
  base::Result<std::vector<base::Result<Bytes>>> ReadSymbols(const base::Context& ctx,
                                                             std::span<const SymbolRead> reads);

  // The Net Ids of the last connect (tests).
  NetIDs NetIds();

 private:
  // Dials the router and fixes the Net Ids; called under the lock while no link is open.
  base::Result<std::unique_ptr<linkstream::Stream>> Open(const base::Context& ctx) override;
  // One request and its reply's data, `mu_` held; `maxData` bounds the reply's data.
  base::Result<Bytes> RequestLocked(const base::Context& ctx, std::uint16_t command, ByteView data,
                                    std::size_t maxData);
  base::Result<Bytes> Exchange(const base::Context& ctx, std::uint16_t command, ByteView data,
                               std::size_t maxData);
  // The data of this request's reply `h`, or the error it carries.
  static base::Result<Bytes> Answered(const AmsHeader& h, ByteView data, std::uint16_t command);
  base::Result<std::uint32_t> HandleLocked(const base::Context& ctx, const std::string& name);
  base::Result<std::uint32_t> Handle(const base::Context& ctx, const std::string& name, bool renew);

  const Config cfg_;
  NetIDs ids_;                                    // guarded by mu_
  std::uint32_t invokeId_ = 0;                    // guarded by mu_
  std::map<std::string, std::uint32_t> handles_;  // guarded by mu_
  // The first request given up on the link whose reply may still come (0: none), and the
  // requests in a row that timed out with nothing heard; guarded by mu_.
  std::uint32_t lateFrom_ = 0;
  int unanswered_ = 0;
};

}  // namespace tarveloquin::protocols::twincat
