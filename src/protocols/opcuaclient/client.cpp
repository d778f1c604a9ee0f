#include "protocols/opcuaclient/client.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "protocols/opcuaclient/reads.hpp"
#include "protocols/opcuaclient/values.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/uacrypto.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::opcuaclient {

namespace ua = uastack;

Config ConfigOf(const project::Device& device) {
  Config cfg;
  cfg.endpoint =
      EndpointURL(device.host, device.port == 0 ? kDefaultPort : device.port, device.path);
  cfg.securityMode = device.securityMode;
  cfg.securityPolicy = device.securityPolicy;
  cfg.username = device.username;
  if (device.limits.timeoutMs > 0) cfg.timeout = std::chrono::milliseconds(device.limits.timeoutMs);
  cfg.trustOnFirstUse = device.trustOnFirstUse;
  return cfg;
}

std::string PolicyUri(std::string_view name) {
  if (name.find("://") != std::string_view::npos) return std::string(name);
  if (name == "Aes128Sha256RsaOaep") name = "Aes128_Sha256_RsaOaep";
  if (name == "Aes256Sha256RsaPss") name = "Aes256_Sha256_RsaPss";
  return std::string(ua::kPolicyUriPrefix) + std::string(name);
}

base::Result<ua::ClientSettings> SettingsFor(const Config& cfg) {
  ua::ClientSettings s;
  s.endpointUrl = cfg.endpoint;
  s.applicationUri = std::string(kApplicationUri);
  s.requestTimeout = cfg.timeout;
  // The stack's dial time-out bounds the whole opening (connection, channel and session), which
  // is given three time-outs.
  s.dialTimeout = 3 * cfg.timeout;
  s.sessionTimeout = std::chrono::seconds(120);
  std::string_view mode = base::TrimSpace(cfg.securityMode);
  if (mode.empty() || base::EqualFold(mode, "none")) {
    s.securityMode = ua::MessageSecurityMode::kNone;
    s.securityPolicyUri = std::string(ua::kPolicyNoneUri);
  } else {
    if (base::EqualFold(mode, "sign")) {
      s.securityMode = ua::MessageSecurityMode::kSign;
    } else if (base::EqualFold(mode, "signandencrypt") ||
               base::EqualFold(mode, "sign and encrypt")) {
      s.securityMode = ua::MessageSecurityMode::kSignAndEncrypt;
    } else {
      return base::Failf("security mode must be None, Sign or SignAndEncrypt, not {}",
                         base::Quote(cfg.securityMode));
    }
    std::string_view policy = base::TrimSpace(cfg.securityPolicy);
    s.securityPolicyUri = PolicyUri(policy.empty() ? "None" : policy);
    if (cfg.certFile.empty() || cfg.keyFile.empty()) {
      return base::Failf("{} needs the gateway's client certificate and key (data directory pki/)",
                         cfg.securityMode);
    }
    s.certificateFile = cfg.certFile;
    s.privateKeyFile = cfg.keyFile;
  }
  if (!cfg.username.empty()) {
    s.userName = cfg.username;
    s.password = cfg.password;
  }
  return s;
}

Client::Client(Config cfg, ServerTrust trust, base::Clock& clock,
               std::shared_ptr<sources::LearntSize> perRead,
               std::shared_ptr<std::atomic<std::size_t>> stated)
    : cfg_(std::move(cfg)),
      trust_(std::move(trust)),
      clock_(clock),
      perRead_(perRead ? std::move(perRead)
                       : std::make_shared<sources::LearntSize>(clock, kDefaultNodesPerRead)),
      stated_(stated ? std::move(stated) : std::make_shared<std::atomic<std::size_t>>(0)) {}

Client::~Client() { Close(); }

base::Status Client::CheckServer(const std::string& der) {
  if (!trust_.list) {
    return base::Fail("the server's certificate cannot be checked without a data directory");
  }
  ua::TrustList& list = *trust_.list;
  const base::Time now = clock_.Now();
  if (auto inTime = ua::CertificateInTime(der, now); !inTime) {
    // Neither the trusted folder nor a pin taken on first use vouches for a certificate outside
    // its validity period; it is kept with the refused ones, as an unknown one is.
    ua::TrustVerdict v = list.Check(der, now);
    if (v.firstRefusal) {
      diag::Logf(trust_.logf, "warning", "opcua {}: the server's certificate is refused: {}",
                 trust_.deviceName, inTime.error().Message());
    }
    return base::Fail(
        base::Wrapf(std::move(inTime.error()), "the server's certificate is refused"));
  }
  if (list.Contains(der)) return {};
  if (cfg_.trustOnFirstUse) {
    // One certificate per device is taken on first use. It is kept apart from the trusted
    // folder, so that it vouches for this device's server only and not for every device of the
    // run; the file stands for "seen before".
    std::filesystem::path pins = list.TrustedDir().parent_path() / "first-use";
    std::string name = trust_.deviceId + ".der";
    if (!base::SafePathComponent(name)) name = crypto::HexLower(ua::Sha1(trust_.deviceId)) + ".der";
    std::filesystem::path pin = pins / name;
    std::error_code ec;
    if (std::filesystem::exists(pin, ec)) {
      auto pinned = ua::LoadCertificateFile(pin.string());
      if (pinned && pinned->der == der) return {};
    } else if (!ec) {
      base::Status kept = base::MakeDirs(pins, base::kModeDir);
      if (kept) kept = base::WriteFileAtomic(pin, der, base::kModeFile);
      if (!kept) {
        return base::Fail(base::Wrapf(
            std::move(kept.error()), "the server's certificate could not be trusted on first use"));
      }
      diag::Logf(trust_.logf, "warning",
                 "opcua {}: trusting the server's certificate {} on first use; it is kept as {} "
                 "and a different one will be refused",
                 trust_.deviceName, crypto::HexLower(ua::Sha1(der)), pin.string());
      return {};
    }
  }
  ua::TrustVerdict v = list.Check(der, now);
  if (v.trusted) return {};  // trusted in the meantime
  if (!v.kept) {
    if (v.firstRefusal) {
      diag::Logf(trust_.logf, "warning",
                 "opcua {}: the server's certificate {} is not trusted and could not be kept in "
                 "{}: {}",
                 trust_.deviceName, v.thumbprint, list.RejectedDir().string(),
                 v.kept.error().Message());
    }
    return base::Failf("the server's certificate {} is not trusted; it could not be kept in {}: {}",
                       v.thumbprint, list.RejectedDir().string(), v.kept.error().Message());
  }
  if (v.firstRefusal) {
    diag::Logf(trust_.logf, "warning",
               "opcua {}: the server's certificate {} is not trusted; to trust it, move {} into {}",
               trust_.deviceName, v.thumbprint, v.rejectedFile.string(),
               list.TrustedDir().string());
  }
  return base::Failf("the server's certificate is not trusted: move {} into {} to trust it",
                     v.rejectedFile.string(), list.TrustedDir().string());
}

base::Status Client::Connect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (c_) return {};
  auto settings = SettingsFor(cfg_);
  if (!settings) return base::Fail(std::move(settings.error()));
  settings->checkServerCertificate = [this](const std::string& der) { return CheckServer(der); };
  auto made = ua::Client::Create(std::move(*settings), clock_);
  if (!made) return base::Fail(std::move(made.error()));
  std::shared_ptr<ua::Client> c(std::move(*made));
  if (auto st = c->Connect(ctx.WithTimeout(3 * cfg_.timeout)); !st) return st;
  c_ = std::move(c);
  return {};
}

bool Client::Connected() {
  std::lock_guard lock(mu_);
  return c_ && c_->Connected();
}

void Client::Close() {
  std::shared_ptr<ua::Client> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(c_);
  }
  if (c) c->Close(base::Context().WithTimeout(std::chrono::seconds(2)));
}

std::shared_ptr<ua::Client> Client::Handle() {
  std::lock_guard lock(mu_);
  return c_;
}

namespace {

// A fault that says the server does not know the session the call came in.
bool SessionGone(const base::Error& err) {
  return IsFault(err, ua::status::kBadSessionIdInvalid) ||
         IsFault(err, ua::status::kBadSessionClosed) ||
         IsFault(err, ua::status::kBadSessionNotActivated);
}

// The server's Server_ServerCapabilities_OperationLimits_MaxNodesPerRead.
const ua::NodeId kMaxNodesPerRead = ua::NodeId::Numeric(0, 11705);

}  // namespace

void Client::DropIfDown(const std::shared_ptr<ua::Client>& used, const base::Error& err) {
  if (used->Connected() && !SessionGone(err)) return;
  std::shared_ptr<ua::Client> dropped;
  {
    std::lock_guard lock(mu_);
    if (c_ == used) dropped = std::move(c_);
  }
  if (dropped) dropped->Close(base::Context().WithTimeout(std::chrono::seconds(2)));
}

base::Result<std::vector<ua::DataValue>> Client::ReadNode(const base::Context& ctx, ua::Client& c,
                                                          const ua::NodeId& node) {
  return c.Read(ctx, {ua::ReadValueId{node, ua::attr::kValue, "", {}}},
                ua::TimestampsToReturn::kSource, 0);
}

base::Result<tags::AnyValue> Client::ReadValue(const base::Context& ctx, const ua::NodeId& node) {
  std::shared_ptr<ua::Client> c = Handle();
  if (!c) return base::Fail("not connected");
  auto read = ReadNode(ctx.WithTimeout(cfg_.timeout), *c, node);
  if (!read) {
    DropIfDown(c, read.error());
    return base::Fail(std::move(read.error()));
  }
  if (read->empty()) return base::Fail(NoResult());
  return ValueOf(read->front());
}

base::Result<std::size_t> Client::NodesPerRead(const base::Context& ctx,
                                               const std::shared_ptr<ua::Client>& c) {
  if (std::size_t known = stated_->load(); known > 0) return known;
  // A server without the limit (or one that cannot say) is asked a bounded number at a time.
  std::size_t most = kDefaultNodesPerRead;
  auto read = ReadNode(ctx.WithTimeout(cfg_.timeout), *c, kMaxNodesPerRead);
  if (!read) DropIfDown(c, read.error());
  // Only an answer settles it: after a time-out it is asked again on the next call.
  if (!read && (!c->Connected() || base::IsTimeout(read.error()))) {
    return base::Fail(std::move(read.error()));
  }
  if (read && !read->empty() && read->front().status.value_or(0) == 0 && read->front().value &&
      !read->front().value->isArray && !read->front().value->values.empty()) {
    const auto* n = std::get_if<std::uint32_t>(&read->front().value->Value());
    if (n && *n > 0) most = *n;
  }
  stated_->store(most);
  return most;
}

base::Result<std::vector<base::Result<tags::AnyValue>>> Client::ReadValues(
    const base::Context& ctx, std::span<const ua::NodeId* const> nodes) {
  std::shared_ptr<ua::Client> c = Handle();
  if (!c) return base::Fail("not connected");
  auto stated = NodesPerRead(ctx, c);
  if (!stated) return base::Fail(std::move(stated.error()));
  const PartLimits limits{.stated = *stated,
                          .learnt = perRead_.get(),
                          .logf = trust_.logf,
                          .prefix = fmt::format("opcua {}", trust_.deviceName)};
  auto read = ReadInParts(
      nodes, limits,
      [&](const std::vector<ua::ReadValueId>& ids) {
        auto got = c->Read(ctx.WithTimeout(cfg_.timeout), ids, ua::TimestampsToReturn::kSource, 0);
        if (!got) DropIfDown(c, got.error());
        return got;
      },
      [&] { return c->Connected(); });
  return read;
}

base::Status Client::WriteValue(const base::Context& ctx, const ua::NodeId& node,
                                const base::Json& value) {
  std::shared_ptr<ua::Client> c = Handle();
  if (!c) return base::Fail("not connected");
  base::Context bounded = ctx.WithTimeout(cfg_.timeout);
  auto read = ReadNode(bounded, *c, node);
  if (!read) return base::Fail(std::move(read.error()));
  if (read->empty() || !read->front().value) {
    return base::Fail("the variable's type is unknown: it has no value to read");
  }
  ua::BuiltinType type = read->front().value->type;
  auto native = ValueAs(type, value);
  if (!native) return base::Fail(std::move(native.error()));
  auto variant = ua::MakeVariant(type, std::move(*native));
  if (!variant) return base::Fail(std::move(variant.error()));
  ua::DataValue data;
  data.value = std::move(*variant);
  auto written = c->Write(bounded, {ua::WriteValue{node, ua::attr::kValue, "", std::move(data)}});
  if (!written) {
    DropIfDown(c, written.error());
    return base::Fail(std::move(written.error()));
  }
  if (written->empty()) return base::Fail("the server answered with no result");
  if (written->front() != 0) {
    return base::Failf("the server refused the write: {}", StatusText(written->front()));
  }
  return {};
}

}  // namespace tarveloquin::protocols::opcuaclient
