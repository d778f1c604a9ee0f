#include "protocols/s7/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <tuple>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

base::Error WidthMismatch(int wide, std::size_t given) {
  return base::Errorf(
      "the address is {} bytes wide but the tag's data type gives {}; set the data type to match",
      wide, given);
}

}  // namespace

base::Result<Config> ConfigOf(const project::Device& d) {
  if (base::TrimSpace(d.host).empty()) return base::Fail("host or IP address is required");
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (d.rack < 0 || d.rack > 7) return base::Fail("rack must be 0-7");
  if (d.slot < 0 || d.slot > 31) return base::Fail("slot must be 0-31");
  Config c{.host = std::string(base::TrimSpace(d.host)),
           .port = static_cast<std::uint16_t>(d.port),
           .rack = static_cast<int>(d.rack),
           .slot = static_cast<int>(d.slot)};
  if (d.limits.timeoutMs > 0) c.timeout = std::chrono::milliseconds(d.limits.timeoutMs);
  return WithDefaults(c);
}

std::string LinkOf(const Config& c) {
  return fmt::format("{}:{} rack {} slot {}", c.host, c.port == 0 ? 102 : c.port, c.rack, c.slot);
}

namespace {

// The bytes a read of a byte-area address asks for: one for a bit.
int BytesOf(const Addr& a) { return a.isBit ? 1 : a.size; }

// The register words of a byte-area address's bytes.
std::vector<std::uint16_t> AreaWords(const Addr& a, const Bytes& bytes) {
  if (a.isBit) return {static_cast<std::uint16_t>((bytes[0] >> a.bit) & 1)};
  if (bytes.size() == 1) return {bytes[0]};
  std::vector<std::uint16_t> words;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    words.push_back(static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]));
  }
  return words;
}

// The words of one item's bytes read in a job of several, with the checks ReadArea and ReadTC
// make of a job of their own.
base::Result<std::vector<std::uint16_t>> ItemWords(const Addr& a, const Bytes& bytes) {
  if (a.isTC) {
    if (bytes.size() != 2) {
      return base::Failf("s7: short timer/counter read: want 2 bytes, got {}", bytes.size());
    }
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1])};
  }
  if (bytes.size() != static_cast<std::size_t>(BytesOf(a))) {
    return base::Failf("s7: short read: want {} bytes, got {}", BytesOf(a), bytes.size());
  }
  return AreaWords(a, bytes);
}

}  // namespace

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Addr& a) {
  if (a.isTC) return client.ReadTC(ctx, a.area, a.byte, 1);
  auto bytes = client.ReadArea(ctx, a.area, a.db, a.byte, BytesOf(a));
  if (!bytes) return base::Fail(std::move(bytes.error()));
  return AreaWords(a, *bytes);
}

namespace {

// Neighbours are read as one item of the bytes that cover them while the bytes between them cost
// no more than a separate item would: its entry in the request and its header in the reply.
constexpr int kMergeGap = kReadJobItem + kReadReplyItem;

// The item of one address as a read of it alone sends it.
Item ItemOf(const Addr& a) {
  if (a.isTC) {
    return {.transport = a.area,
            .count = 1,
            .area = a.area,
            .address = static_cast<std::uint32_t>(a.byte)};
  }
  return {.transport = kTsByte,
          .count = static_cast<std::uint16_t>(BytesOf(a)),
          .db = static_cast<std::uint16_t>(a.db),
          .area = a.area,
          .address = static_cast<std::uint32_t>(a.byte) * 8};
}

// One item of a many-tags read and the addresses (by index) whose bytes it covers.
struct Piece {
  Item item;
  int start = 0;  // first byte, for a byte-area item
  std::vector<std::size_t> tags;
};

// Byte-area addresses of the same area and block that lie close together become one item of the
// bytes that cover them, no longer than a reply of one item holds within the PDU; timers and
// counters stay items of their own. Pieces keep the order of their first tag.
std::vector<Piece> Pieces(std::span<const Addr* const> addresses,
                          const std::vector<std::size_t>& valid, int pdu) {
  const int most = std::max(1, pdu - kReadOverhead);
  std::vector<Piece> out;
  std::vector<std::size_t> bytes;
  for (std::size_t i : valid) {
    if (addresses[i]->isTC) {
      out.push_back({.item = ItemOf(*addresses[i]), .tags = {i}});
    } else {
      bytes.push_back(i);
    }
  }
  std::ranges::stable_sort(bytes, [&](std::size_t x, std::size_t y) {
    const Addr& a = *addresses[x];
    const Addr& b = *addresses[y];
    return std::tie(a.area, a.db, a.byte) < std::tie(b.area, b.db, b.byte);
  });
  for (std::size_t k = 0; k < bytes.size();) {
    const Addr& first = *addresses[bytes[k]];
    Piece piece{.start = first.byte, .tags = {bytes[k]}};
    int end = first.byte + BytesOf(first);
    for (++k; k < bytes.size(); ++k) {
      const Addr& a = *addresses[bytes[k]];
      const int joined = std::max(end, a.byte + BytesOf(a));
      if (a.area != first.area || a.db != first.db || a.byte > end + kMergeGap ||
          joined - piece.start > most) {
        break;
      }
      end = joined;
      piece.tags.push_back(bytes[k]);
    }
    piece.item = ItemOf(first);
    piece.item.count = static_cast<std::uint16_t>(end - piece.start);
    out.push_back(std::move(piece));
  }
  std::ranges::sort(out, [](const Piece& x, const Piece& y) {
    return std::ranges::min(x.tags) < std::ranges::min(y.tags);
  });
  return out;
}

}  // namespace

base::Result<std::vector<base::Result<std::vector<std::uint16_t>>>> ReadTags(
    const base::Context& ctx, Client& client, std::span<const Addr* const> addresses) {
  std::vector<base::Result<std::vector<std::uint16_t>>> out(addresses.size());
  std::vector<std::size_t> valid;
  valid.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const Addr& a = *addresses[i];
    auto ok =
        a.isTC ? CheckTCRead(a.area, a.byte, 1) : CheckAreaRead(a.area, a.db, a.byte, BytesOf(a));
    if (!ok) {
      out[i] = base::Fail(std::move(ok.error()));
    } else {
      valid.push_back(i);
    }
  }
  if (valid.empty()) return out;
  // The PDU bounds how far neighbours merge; ReadItems would connect anyway.
  if (client.PDUSize() == 0) {
    if (auto connected = client.Connect(ctx); !connected)
      return base::Fail(std::move(connected.error()));
  }
  const std::vector<Piece> pieces = Pieces(addresses, valid, std::max(client.PDUSize(), kMinPdu));
  std::vector<Item> items;
  items.reserve(pieces.size());
  for (const Piece& p : pieces) items.push_back(p.item);
  auto read = client.ReadItems(ctx, items);
  if (!read) return base::Fail(std::move(read.error()));
  // Tags of a merged item that did not come back whole are read again each as its own item, so
  // that each gets what a read of it alone gives (a tag past the end of its block fails alone).
  std::vector<std::size_t> again;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    auto& bytes = (*read)[k];
    if (p.tags.size() == 1) {
      const std::size_t i = p.tags[0];
      out[i] = bytes ? ItemWords(*addresses[i], *bytes) : base::Fail(std::move(bytes.error()));
      continue;
    }
    if (!bytes && !client.Connected()) {
      // The exchange failed: there is nothing to ask again on.
      for (std::size_t i : p.tags) out[i] = base::Fail(bytes.error());
      continue;
    }
    if (!bytes || bytes->size() != p.item.count) {
      again.insert(again.end(), p.tags.begin(), p.tags.end());
      continue;
    }
    for (std::size_t i : p.tags) {
      const Addr& a = *addresses[i];
      const auto from = bytes->begin() + (a.byte - p.start);
      out[i] = AreaWords(a, Bytes(from, from + BytesOf(a)));
    }
  }
  if (again.empty()) return out;
  std::ranges::sort(again);
  items.clear();
  for (std::size_t i : again) items.push_back(ItemOf(*addresses[i]));
  auto alone = client.ReadItems(ctx, items);
  if (!alone) return base::Fail(std::move(alone.error()));
  for (std::size_t k = 0; k < again.size(); ++k) {
    auto& bytes = (*alone)[k];
    const std::size_t i = again[k];
    out[i] = bytes ? ItemWords(*addresses[i], *bytes) : base::Fail(std::move(bytes.error()));
  }
  return out;
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Addr& a,
                      const sources::WriteRequest& request) {
  const std::vector<std::uint16_t>& words = request.words;
  if (words.empty()) return base::Fail("no value to write");
  if (a.isBit) {
    const bool on = request.value.is_boolean() ? request.value.get<bool>() : words[0] != 0;
    return client.WriteBit(ctx, a.area, a.db, a.byte, a.bit, on);
  }
  // Nothing is cut: a value wider or narrower than the address is refused.
  if (a.isTC) {
    if (words.size() != 1) return base::Fail(WidthMismatch(2, 2 * words.size()));
    return client.WriteTC(ctx, a.area, a.byte, {words[0]});
  }
  if (a.size == 1) {
    if (words.size() != 1) return base::Fail(WidthMismatch(1, 2 * words.size()));
    if (words[0] > 0xFF) {
      // The value as the tag holds it (-1 rather than the word 65535) where it is a number, as %v
      // prints it (300, not 300.0).
      const std::string given = !request.value.is_number() ? std::to_string(words[0])
                                : request.value.is_number_float()
                                    ? base::FormatV(request.value.get<double>())
                                    : request.value.dump();
      return base::Failf("the address is one byte wide and takes 0-255; the value gives {}", given);
    }
    const std::uint8_t byte = static_cast<std::uint8_t>(words[0]);
    return client.WriteArea(ctx, a.area, a.db, a.byte, ByteView(&byte, 1));
  }
  if (2 * words.size() != static_cast<std::size_t>(a.size)) {
    return base::Fail(WidthMismatch(a.size, 2 * words.size()));
  }
  Bytes bytes;
  for (std::uint16_t w : words) {
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
    bytes.push_back(static_cast<std::uint8_t>(w));
  }
  return client.WriteArea(ctx, a.area, a.db, a.byte, bytes);
}

sources::PolledKind<Config, Addr> PolledS7() {
  sources::PolledKind<Config, Addr> kind{
      .protocols = {std::string(kProtocol)},
      .parse = ConfigOf,
      .spec = {
          .name = "s7",
          .dial = [](const sources::Configured<Config>& d)
              -> base::Result<std::unique_ptr<sources::Conn>> {
            return std::make_unique<Client>(d.config);
          },
          .parse = [](const project::Tag& t) { return ParseAddr(t.source.path); },
          .read = [](const base::Context& ctx, sources::Conn& conn,
                     const Addr& a) -> base::Result<sources::Reading> {
            auto words = ReadTag(ctx, static_cast<Client&>(conn), a);
            if (!words) return base::Fail(std::move(words.error()));
            return sources::Reading(std::move(*words));
          },
          .link = [](const sources::Configured<Config>& d) { return LinkOf(d.config); },
          .write =
              [](const base::Context& ctx, sources::Conn& conn, const Addr& a,
                 const sources::WriteRequest& request) {
                return WriteTag(ctx, static_cast<Client&>(conn), a, request);
              },
          // The cheapest read every CPU serves: one byte of the flags. A CPU that refuses it
          // has answered all the same.
          .probe = [](const base::Context& ctx, sources::Conn& conn,
                      const project::Device&) -> base::Result<std::string> {
            auto& client = static_cast<Client&>(conn);
            auto read = client.ReadArea(ctx, kFlags, 0, 0, 1);
            if (read) return std::string("a read of MB0");
            if (ctx.Done() || !client.Connected() || base::IsTimeout(read.error())) {
              return base::Fail(std::move(read.error()));
            }
            return fmt::format("a read of MB0 (refused: {})", read.error().Message());
          },
          // The connection request and the communication setup are answered by the CPU.
          .connectAnswers = true,
      }};
  // A round's due tags go in as few read jobs as the PDU allows.
  kind.spec.readMany = [](const base::Context& ctx, sources::Conn& conn,
                          std::span<const Addr* const> addresses) {
    return sources::ToReadings(ReadTags(ctx, static_cast<Client&>(conn), addresses));
  };
  return kind;
}

}  // namespace tarveloquin::protocols::s7
