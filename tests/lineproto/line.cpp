// "line-tcp": a line protocol over TCP, the reference for adding a protocol as one folder. The
// device answers "READ <name>\n" with the value on one line ("21.5\n", "RUNNING\n") or with
// "ERR <reason>\n". The folder registers everything the rest of the program asks of a protocol:
// the description (defaults, device rules, link key, io-tag link, address check), the source
// descriptor and a polled driver on the generic poller. Nothing outside this folder names it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "platform/tcp.hpp"
#include "project/catalogue.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::lineproto {
namespace {

constexpr std::string_view kProtocol = "line-tcp";
constexpr std::int64_t kDefaultPort = 7070;
// The longest reply line read; a longer one is a broken peer, not a value.
constexpr std::size_t kMaxLine = 256;

// A device's settings, read once: what validation reports and what the driver dials.
struct LineConfig {
  std::string host;
  std::uint16_t port = 0;
  base::Duration timeout{};
};

struct Finding {
  std::string_view field;
  std::string message;
};

std::vector<Finding> DeviceFindings(const project::Device& d) {
  std::vector<Finding> out;
  if (base::TrimSpace(d.host).empty()) out.push_back({"host", "host is required"});
  if (d.port < 1 || d.port > 65535) out.push_back({"port", "port must be 1-65535"});
  return out;
}

base::Result<LineConfig> ReadDevice(const project::Device& d) {
  if (auto findings = DeviceFindings(d); !findings.empty()) {
    return base::Fail(std::move(findings.front().message));
  }
  return LineConfig{.host = std::string(base::TrimSpace(d.host)),
                    .port = static_cast<std::uint16_t>(d.port),
                    .timeout = std::chrono::milliseconds(d.limits.timeoutMs)};
}

// A tag's address is the name the device knows the value by: one word of visible ASCII, so that
// "READ <name>\n" is always exactly one request.
base::Status CheckName(std::string_view name) {
  if (name.empty() || name.size() > 64) return base::Fail("a name of 1-64 characters is required");
  for (char c : name) {
    if (c <= ' ' || c > '~') {
      return base::Failf("{} is not one word of visible characters", base::Quote(name));
    }
  }
  return {};
}

// A reply is a number when the whole line reads as one, else a text.
sources::Reading ValueOf(std::string_view line) {
  double number = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), number);
  if (ec == std::errc() && end == line.data() + line.size() && !line.empty()) return number;
  return std::string(line);
}

// One device connection. The generic poller holds the connection's lock around every call, so
// the connection keeps none of its own.
class LineConn final : public sources::Conn {
 public:
  explicit LineConn(LineConfig config) : config_(std::move(config)) {}

  void Close() override { tcp_.Close(); }

  base::Status Connect(const base::Context& ctx) override {
    tcp_.Close();
    pending_.clear();
    auto dialled = platform::TcpConn::Dial(ctx, config_.host, config_.port, config_.timeout);
    if (!dialled) return base::Fail(std::move(dialled.error()));
    tcp_ = std::move(*dialled);
    return {};
  }

  bool Connected() override { return tcp_.IsOpen(); }

  base::Result<sources::Reading> Read(const base::Context& ctx, const std::string& name) {
    const base::SteadyTime deadline = std::chrono::steady_clock::now() + config_.timeout;
    const std::string request = fmt::format("READ {}\n", name);
    auto line = Exchange(ctx, request, deadline);
    if (!line) {
      // The stream is out of step after a failed exchange: the poller dials again.
      tcp_.Close();
      return base::Fail(std::move(line.error()));
    }
    if (line->starts_with("ERR ")) {
      return base::Failf("device refused {}: {}", base::Quote(name), line->substr(4));
    }
    return ValueOf(*line);
  }

 private:
  base::Result<std::string> Exchange(const base::Context& ctx, const std::string& request,
                                     base::SteadyTime deadline) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    if (auto sent = tcp_.Write(ctx, bytes, deadline); !sent) return base::Fail(sent.error());
    for (;;) {
      // A line counts against the limit whether or not its end has arrived.
      auto nl = pending_.find('\n');
      if (std::min(nl, pending_.size()) > kMaxLine) {
        return base::Failf("reply longer than {} bytes", kMaxLine);
      }
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      std::array<std::uint8_t, kMaxLine> buf{};
      auto got = tcp_.Read(ctx, buf, deadline);
      if (!got) return base::Fail(std::move(got.error()));
      pending_.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
  }

  const LineConfig config_;
  platform::TcpConn tcp_;
  std::string pending_;  // received bytes after the last line
};

// The protocol's operations on the generic poller; a tag's address is its name.
sources::PolledKind<LineConfig, std::string> PolledLine() {
  return {.protocols = {std::string(kProtocol)},
          .parse = ReadDevice,
          .spec = {
              .name = "line",
              .dial = [](const sources::Configured<LineConfig>& d)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                return std::make_unique<LineConn>(d.config);
              },
              .parse = [](const project::Tag& t) -> base::Result<std::string> {
                if (auto valid = CheckName(t.source.path); !valid) return base::Fail(valid.error());
                return t.source.path;
              },
              .read =
                  [](const base::Context& ctx, sources::Conn& conn, const std::string& name) {
                    return static_cast<LineConn&>(conn).Read(ctx, name);
                  },
              .link =
                  [](const sources::Configured<LineConfig>& d) {
                    return fmt::format("{}:{}", d.config.host, d.config.port);
                  },
          }};
}

project::ProtocolDescription Describe() {
  return {
      .name = std::string(kProtocol),
      .applyDefaults =
          [](project::Device& d) {
            if (d.port == 0) d.port = kDefaultPort;
          },
      .ioTagLink = project::IoTagLink::kNetwork,
      .ioTagKeepsProtocol = true,
      .checkAddress = [](const project::Tag& t) { return CheckName(t.source.path); },
      .checkDevice =
          [](const project::Device& d, project::DeviceReport& report) {
            for (Finding& f : DeviceFindings(d)) report.Error(f.field, std::move(f.message));
          },
      .linkKey = [](const project::Device& d) { return project::EndpointLink(kProtocol, d); },
  };
}

adapter::Descriptor SourceDescriptor() {
  return {.name = std::string(kProtocol),
          .title = "Line protocol over TCP",
          .version = "1.0.0",
          .description = "Reads named values with READ <name>, one line per request.",
          .capabilities = {.connect = true, .read = true},
          .configSchema = {
              {.key = "host", .label = "Host / IP", .type = "string", .required = true},
              {.key = "port",
               .label = "Port",
               .type = "number",
               .required = true,
               .defaultValue = base::Json(kDefaultPort)},
          }};
}

const bool kRegistered = base::MustRegister(project::RegisterProtocol(Describe())) &&
                         base::MustRegister(adapter::RegisterSource(SourceDescriptor())) &&
                         base::MustRegister(sources::RegisterPolled(PolledLine()));

}  // namespace
}  // namespace tarveloquin::lineproto
