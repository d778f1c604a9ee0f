// The S7 communication client of one CPU connection: transport connection, setup communication
// with the PDU size negotiated, then byte reads and writes of the byte-addressable areas, single
// bits, timers and counters, split into requests that fit the PDU. One mutex serialises every
// operation; the lock wait and every exchange end by the caller's deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/isotcp/link.hpp"
#include "protocols/s7/address.hpp"
#include "protocols/s7/frames.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::s7 {

struct Config {
  std::string host;
  std::uint16_t port = 0;  // 102 when 0
  int rack = 0;
  int slot = 0;
  std::uint8_t connType = 0;     // 1 when 0
  base::Duration timeout{};      // 5 s when 0
  std::uint16_t localTsap = 0;   // 0x0100 when 0
  std::uint16_t remoteTsap = 0;  // connType << 8 | rack * 32 + slot when 0
};

// The config with its defaults applied.
Config WithDefaults(Config c);

// What ReadArea and ReadTC refuse before anything is sent.
base::Status CheckAreaRead(Area area, int db, int start, int size);
base::Status CheckTCRead(Area area, int first, int count);

class Client final : public sources::Conn {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  base::Status Connect(const base::Context& ctx) override;
  void Close() override { link_.Close(); }
  bool Connected() override { return link_.Connected(); }
  int PDUSize();

  base::Result<Bytes> ReadArea(const base::Context& ctx, Area area, int db, int start, int size);
  base::Status WriteArea(const base::Context& ctx, Area area, int db, int start, ByteView data);
  base::Status WriteBit(const base::Context& ctx, Area area, int db, int byte, int bit, bool value);
  base::Result<std::vector<std::uint16_t>> ReadTC(const base::Context& ctx, Area area, int first,
                                                  int count);
  // Reads several items, each of which fits a job alone, in as few read jobs as the PDU and the
  // CPUs' item limit allow. One result per item, in order: its bytes or its item error. A failed
  // exchange fails the items of its job and of every job after it (none is sent). A job of
  // several items answered with error class 0x81 or an ack of another function or item count
  // fails the whole call with kind sources::kManyRefused; another error class, or a reply that
  // is no well-formed ack, fails it with kind sources::kManyFailed.
  base::Result<std::vector<base::Result<Bytes>>> ReadItems(const base::Context& ctx,
                                                           std::span<const Item> items);
  base::Status WriteTC(const base::Context& ctx, Area area, int first,
                       const std::vector<std::uint16_t>& words);

  // The next reference to be sent follows `seq` (for tests of the wrap after 65535).
  void SetSequenceForTest(std::uint16_t seq);

 private:
  base::Status ConnectLocked(const base::Context& ctx);
  std::uint16_t NextSeq();
  int MaxChunk(int overhead) const { return std::max(1, pduSize_ - overhead); }
  // One exchange: send, receive, match the reference. A transport failure or a reply to another
  // request drops the connection; a request left without one byte of reply keeps it (where
  // `keepIfQuiet`), unless the one before it was too (its late reply is read past by its
  // reference). A many-item read's jobs drop it: their tags are found by the fault rules.
  // `keepIfQuiet`: a request left without one byte of reply keeps the link (once in a row).
  base::Result<Bytes> RpcLocked(const base::Context& ctx, const Bytes& message,
                                std::uint16_t reference, std::size_t maxReply,
                                bool keepIfQuiet = true);
  // Connects when needed, numbers the request, exchanges it and checks the ack. `reply` keeps the
  // bytes the ack points into.
  base::Result<Ack> RequestLocked(const base::Context& ctx,
                                  const std::function<Bytes(std::uint16_t)>& build,
                                  std::size_t maxReply, Bytes& reply, bool keepIfQuiet = true);

  const Config cfg_;
  isotcp::Link link_;
  int pduSize_ = 0;  // of the connection that is up
  std::uint16_t seq_ = 0;
  // Of the connection that is up: the reference of a request left without one byte of reply,
  // whose reply may still come, and whether the last request was.
  std::optional<std::uint16_t> late_;
  bool silentLast_ = false;
};

}  // namespace tarveloquin::protocols::s7
