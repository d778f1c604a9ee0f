#include "protocols/profinet/set.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <string>

#include "base/text.hpp"
#include "protocols/profinet/client.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

constexpr std::size_t kMaxStationName = 240;
constexpr std::size_t kMaxLabel = 63;

constexpr std::array<std::string_view, 7> kDcpErrorTexts = {
    "ok",
    "option not supported",
    "suboption not supported or no data set",
    "suboption not set",
    "resource error",
    "set not possible",
    "in operation, set not possible"};

bool NameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// One character in single quotes, with escapes for what does not print.
std::string QuoteChar(std::string_view at) {
  const base::Rune r = base::DecodeRune(at);
  const auto c = static_cast<unsigned char>(at.front());
  if (!r.valid) return fmt::format("'\\x{:02x}'", c);
  if (r.code < 0x80) {
    switch (c) {
      case '\'':
        return "'\\''";
      case '\\':
        return "'\\\\'";
      case '\n':
        return "'\\n'";
      case '\r':
        return "'\\r'";
      case '\t':
        return "'\\t'";
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
    return fmt::format("'{}'", static_cast<char>(c));
  }
  if (r.code < 0xA0) return fmt::format("'\\u{:04x}'", static_cast<std::uint32_t>(r.code));
  return fmt::format("'{}'", at.substr(0, r.length));
}

base::Status ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
    return base::Failf("profinet: label {} of the station name is not allowed", base::Quote(label));
  }
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (!NameChar(label[i])) {
      return base::Failf(
          "profinet: station name character {} is not allowed (lower-case letters, digits and "
          "hyphens)",
          QuoteChar(label.substr(i)));
    }
  }
  if (label.size() == 8 && label.starts_with("port-")) {
    return base::Fail("profinet: a station name must not look like port-xyz");
  }
  return {};
}

std::string Dotted(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace

std::optional<Ipv4> ParseIpv4(std::string_view text) {
  const std::string s(text);
  Ipv4 out{};
  if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::string DcpErrorText(std::uint8_t code) {
  if (code < kDcpErrorTexts.size()) return std::string(kDcpErrorTexts[code]);
  return fmt::format("block error {}", code);
}

base::Status ValidStationName(std::string_view name) {
  if (name.empty() || name.size() > kMaxStationName) {
    return base::Fail("profinet: a station name is 1 to 240 characters");
  }
  std::string_view rest = name;
  for (;;) {
    const std::size_t dot = rest.find('.');
    if (auto st = ValidLabel(rest.substr(0, dot)); !st) return st;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (ParseIpv4(name)) return base::Fail("profinet: a station name must not be an IP address");
  return {};
}

base::Status SetResult(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    if (b.option != 5 || b.sub != 4 || b.data.size() <= 2) continue;
    if (b.data[2] == 0) return {};
    return base::Failf("profinet: the device refused the set of option {}/{}: {}", b.data[0],
                       b.data[1], DcpErrorText(b.data[2]));
  }
  return base::Fail("profinet: the device answered the set without a result");
}

Block IpBlock(const Ipv4& ip, const Ipv4& mask, const Ipv4& gateway, bool permanent) {
  Block b{1, 2, static_cast<std::uint16_t>(permanent ? 1 : 0), {}};
  for (const Ipv4* a : {&ip, &mask, &gateway}) b.data.insert(b.data.end(), a->begin(), a->end());
  return b;
}

// The common Set: the device (found or cached), one block sent to its MAC with a qualifier, the
// answer's verdict.
base::Status Client::SetBlock(const base::Context& ctx, const Block& block) {
  auto dev = Found(ctx);
  if (!dev) return base::Fail(dev.error());
  auto mac = ParseMAC(dev->mac);
  if (!mac) return base::Fail(base::Wrapf(mac.error(), "profinet: MAC {}", base::Quote(dev->mac)));
  auto answer = GetSet(ctx, *mac, kServiceSet, {block}, true);
  if (!answer) return base::Fail(answer.error());
  return SetResult(answer->blocks);
}

base::Status Client::SetStationName(const base::Context& ctx, const std::string& name,
                                    bool permanent) {
  if (auto st = ValidStationName(name); !st) return st;
  const Block b{2, 2, static_cast<std::uint16_t>(permanent ? 1 : 0),
                Bytes(name.begin(), name.end())};
  if (auto st = SetBlock(ctx, b); !st) return st;
  std::lock_guard lock(mu_);
  if (dev_) {
    dev_->station = name;
    dev_->notYetNamed = false;
  }
  return {};
}

base::Status Client::SetIP(const base::Context& ctx, const std::string& ip, const std::string& mask,
                           const std::string& gateway, bool permanent) {
  const auto addr = ParseIpv4(ip);
  const auto netmask = ParseIpv4(mask);
  if (!addr || !netmask) {
    return base::Failf("profinet: IP {} or mask {} is not an address", base::Quote(ip),
                       base::Quote(mask));
  }
  const Ipv4 gw = ParseIpv4(gateway).value_or(*addr);
  if (auto st = SetBlock(ctx, IpBlock(*addr, *netmask, gw, permanent)); !st) return st;
  std::lock_guard lock(mu_);
  if (dev_) {
    dev_->ip = ip;
    dev_->mask = mask;
    dev_->gateway = Dotted(gw);
    dev_->ipSet = true;
  }
  return {};
}

base::Status Client::Signal(const base::Context& ctx) {
  return SetBlock(ctx, Block{5, 3, 0, {0x01, 0x00}});
}

base::Status Client::FactoryReset(const base::Context& ctx) {
  return SetBlock(ctx, Block{5, 6, 0, {0x00, 0x02}});
}

}  // namespace tarveloquin::protocols::profinet
