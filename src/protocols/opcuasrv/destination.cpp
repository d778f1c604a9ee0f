#include "protocols/opcuasrv/destination.hpp"

#include "adapter/net.hpp"
#include "adapter/registry.hpp"
#include "base/json.hpp"
#include "protocols/opcuasrv/certificate.hpp"
#include "protocols/uastack/binary.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/tcp.hpp"

namespace tarveloquin::protocols::opcuasrv {

namespace {

namespace ua = uastack;

constexpr std::string_view kProtocol = "opcua";
constexpr std::string_view kUnitsNamespace = "http://www.opcfoundation.org/UA/units/un/cefact";
constexpr std::uint32_t kEuInformationType = 887;
constexpr std::uint32_t kEuInformationBinary = 889;

ua::NodeId N0(std::uint32_t id) { return ua::NodeId::Numeric(0, id); }

ua::DataValue EuInformation(const std::string& unit) {
  ua::Writer w;
  w.String(kUnitsNamespace);
  w.Int32(-1);
  w.LocalizedText(ua::LocalizedText::Of(unit));
  w.LocalizedText(ua::LocalizedText::Of(unit));
  ua::ExtensionObject eo;
  eo.typeId = N0(kEuInformationBinary);
  eo.encoding = ua::ExtensionObject::Encoding::kBinary;
  eo.body = w.Take();
  ua::DataValue dv;
  dv.value = ua::Variant::Of(ua::BuiltinType::kExtensionObject, std::move(eo));
  return dv;
}

double MillisSince(base::Clock& clock, base::Instant start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.Steady() - start);
  return static_cast<double>(us.count()) / 1000.0;
}

}  // namespace

Destination::Destination(Config cfg, adapter::Deps deps)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : base::SystemClock()),
      trust_(std::filesystem::path(deps_.dataDir) / "pki" / "opcua") {
  status_ = {.state = std::string(adapter::kStateDisconnected), .since = clock_.Now()};
}

Destination::~Destination() { Close(); }

base::Status Destination::Send(const base::Context& /*ctx*/, const adapter::Message& /*message*/) {
  return {};
}

adapter::Status Destination::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

std::uint16_t Destination::Port() {
  std::lock_guard lock(mu_);
  return running_ && srv_ ? srv_->Port() : 0;
}

void Destination::SetStatus(std::string_view state, std::string error) {
  {
    std::lock_guard lock(mu_);
    if (status_.state == state && status_.lastError == error) return;
    status_ = {.state = std::string(state), .lastError = error, .since = clock_.Now()};
  }
  if (!error.empty()) {
    diag::Logf(deps_.logf, state == adapter::kStateError ? "error" : "warning",
               "destination {}: {}", deps_.name, error);
  } else if (state == adapter::kStateConnected) {
    diag::Logf(deps_.logf, "info",
               "destination {}: OPC UA server listening on opc.tcp://{} (security {})", deps_.name,
               ListenAddress(cfg_), cfg_.security);
  }
}

void Destination::Configure(const std::vector<adapter::TagInfo>& tags) {
  std::lock_guard lock(mu_);
  infos_ = tags;
  std::unordered_map<std::string, Served> served;
  for (const auto& t : tags) {
    Served& entry = served[t.id];
    entry.kind = KindOf(t.dataType);
    if (auto it = served_.find(t.id); it != served_.end() && it->second.kind == entry.kind) {
      entry.last = std::move(it->second.last);
    }
  }
  served_ = std::move(served);
}

void Destination::ConfigureWrites(const std::vector<adapter::TagInfo>& tags) {
  std::lock_guard lock(mu_);
  writableIds_.clear();
  for (const auto& t : tags) {
    if (t.writable) writableIds_.insert(t.id);
  }
}

std::vector<std::string> Destination::Hosts() const { return opcuasrv::Hosts(cfg_); }

base::Result<std::unique_ptr<ua::Server>> Destination::Build() {
  ua::ServerConfig sc;
  sc.applicationName = cfg_.serverName;
  sc.manufacturerName = "Tarveloquin";
  sc.productName = "Veltrane";
  sc.productUri = "urn:tarveloquin:veltrane";
  sc.listenHost = cfg_.host;
  sc.port = static_cast<std::uint16_t>(std::clamp<std::int64_t>(cfg_.port, 0, 65535));
  std::vector<std::string> hosts = Hosts();
  for (const auto& h : hosts) sc.endpointUrls.push_back(fmt::format("opc.tcp://{}:{}", h, sc.port));
  sc.security.clear();
  if (cfg_.OffersNone()) sc.security.push_back({});
  if (cfg_.OffersEncrypted()) {
    sc.security.push_back({.mode = ua::MessageSecurityMode::kSignAndEncrypt,
                           .policyUri = std::string(ua::kPolicyBasic256Sha256Uri)});
  }
  // The stack's own warnings and errors reach the log as this destination's debug lines.
  sc.log = [logf = deps_.logf, name = deps_.name](std::string_view level, std::string_view msg) {
    if (level != "warning" && level != "error") return;
    diag::Logf(logf, "debug", "destination {}: opc ua: {}", name, msg);
  };
  // Refused and closed connections (at most one line a minute) are the user's to see.
  sc.refusals = [logf = deps_.logf, name = deps_.name](std::string_view level,
                                                       std::string_view msg) {
    diag::Logf(logf, level, "destination {}: opc ua: {}", name, msg);
  };
  // A client certificate outside its validity period opens no channel; one inside it opens a
  // session that reads, and writes only when the certificate is trusted (MayWrite).
  sc.checkClientCertificate = [this](const std::string& der) {
    return ClientCertificateInTime(der);
  };
  LoadedCertificate cert = Load(deps_.dataDir, cfg_.certFile, cfg_.keyFile, hosts);
  std::string certificateProblem;
  if (cert.status) {
    auto parsed = ua::ParseCertificate(cert.der);
    sc.applicationUri = parsed ? parsed->applicationUri : "";
    if (parsed) {
      if (auto inTime = ua::CertificateInTime(*parsed, clock_.Now()); !inTime) {
        certificateProblem = fmt::format(
            "the server certificate {} cannot be used: {}; clients that check it refuse the "
            "server until it is renewed",
            cert.path, inTime.error().Message());
      }
    }
    sc.certificate = std::move(cert.der);
    sc.privateKey = std::move(cert.key);
  } else if (cfg_.OffersEncrypted()) {
    return base::Fail(base::Wrapf(cert.status.error(), "certificate {}", cert.path));
  } else {
    sc.applicationUri = ApplicationUri();
  }
  {
    std::lock_guard lock(mu_);
    certificateProblem_ = std::move(certificateProblem);
  }
  return std::make_unique<ua::Server>(std::move(sc), clock_);
}

void Destination::Populate(const std::shared_ptr<ua::Server>& server) {
  ua::AddressSpace& nodes = server->Nodes();
  std::uint16_t ns = nodes.AddNamespace(cfg_.namespaceUri);
  ua::Node root;
  root.nodeId = ua::NodeId::Numeric(ns, ua::ns0::kObjectsFolder);
  root.browseName = {ns, cfg_.namespaceUri};
  root.displayName = ua::LocalizedText::Of(cfg_.namespaceUri);
  (void)nodes.Add(std::move(root), N0(ua::ns0::kObjectsFolder), ua::ns0::kOrganizes,
                  N0(ua::ns0::kBaseObjectType));
  const ua::NodeId rootId = ua::NodeId::Numeric(ns, ua::ns0::kObjectsFolder);
  const std::int64_t created = ua::ToDateTime(clock_.Now());

  std::lock_guard lock(mu_);
  srv_ = server;
  running_ = false;
  vars_.clear();
  byNode_.clear();
  std::unordered_map<std::string, ua::NodeId> folders;  // by device name as it is
  for (const auto& info : infos_) {
    std::string device = info.device.empty() ? "Gateway" : info.device;
    auto folder = folders.find(device);
    if (folder == folders.end()) {
      ua::Node f;
      f.nodeId = ua::NodeId::String(ns, NodeName(device));
      f.browseName = {ns, device};
      f.displayName = ua::LocalizedText::Of(device);
      f.description = ua::LocalizedText::Of(device);
      // Two names that differ only in replaced characters share one folder node.
      (void)nodes.Add(f, rootId, ua::ns0::kOrganizes, N0(ua::ns0::kFolderType));
      folder = folders.emplace(device, f.nodeId).first;
    }
    std::string key = NodeName(device) + "." + NodeName(info.name);
    auto var = std::make_shared<Variable>();
    var->nodeId = ua::NodeId::String(ns, key);
    var->nodeText = ua::FormatNodeId(var->nodeId);
    if (byNode_.contains(var->nodeText)) continue;  // the first tag keeps the node
    var->info = info;
    var->kind = KindOf(info.dataType);
    var->writable = (info.writable || writableIds_.contains(info.id)) && deps_.write;

    ua::Node n;
    n.nodeId = var->nodeId;
    n.nodeClass = ua::NodeClass::kVariable;
    n.browseName = {ns, info.name};
    n.displayName = ua::LocalizedText::Of(info.name);
    n.description = ua::LocalizedText::Of(info.description.empty() ? info.name : info.description);
    n.dataType = N0(DataTypeOf(var->kind));
    n.valueRank = -1;
    n.accessLevel = var->writable ? ua::access::kCurrentRead | ua::access::kCurrentWrite
                                  : ua::access::kCurrentRead;
    n.userAccessLevel = n.accessLevel;
    n.minimumSamplingInterval = 0;
    // The tag's last value, which may have come before this server (or after an earlier one was
    // built): the store does not send an unchanged value again.
    if (auto last = served_.find(info.id); last != served_.end() && last->second.last) {
      n.value = *last->second.last;
    } else {
      n.value.status = ua::status::kBadWaitingForInitialData;
      n.value.serverTimestamp = created;
    }
    if (!nodes.Add(std::move(n), folder->second, ua::ns0::kHasComponent,
                   N0(ua::ns0::kBaseDataVariableType))) {
      continue;
    }
    if (!info.unit.empty()) {
      ua::Node eu;
      eu.nodeId = ua::NodeId::String(ns, key + ".EngineeringUnits");
      eu.nodeClass = ua::NodeClass::kVariable;
      eu.browseName = {0, "EngineeringUnits"};
      eu.displayName = ua::LocalizedText::Of("EngineeringUnits");
      eu.dataType = N0(kEuInformationType);
      eu.valueRank = -1;
      eu.accessLevel = ua::access::kCurrentRead;
      eu.userAccessLevel = ua::access::kCurrentRead;
      eu.value = EuInformation(info.unit);
      (void)nodes.Add(std::move(eu), var->nodeId, ua::ns0::kHasProperty,
                      N0(ua::ns0::kPropertyType));
    }
    vars_[info.id] = var;
    byNode_[var->nodeText] = var;
  }
}

void Destination::Update(const adapter::TagUpdate& update) {
  ValueKind kind = ValueKind::kNumber;
  {
    std::lock_guard lock(mu_);
    auto it = served_.find(update.tagId);
    if (it == served_.end()) return;
    kind = it->second.kind;
  }
  ua::DataValue value = MakeDataValue(kind, update, clock_.Now());
  std::shared_ptr<const Variable> var;
  std::shared_ptr<ua::Server> server;
  {
    std::lock_guard lock(mu_);
    auto it = served_.find(update.tagId);
    if (it == served_.end()) return;
    it->second.last = value;  // every address space built from now on starts from it
    if (auto v = vars_.find(update.tagId); v != vars_.end()) {
      var = v->second;
      server = srv_;
    }
  }
  if (!server) return;
  server->Nodes().SetValue(var->nodeId, std::move(value));
}

bool Destination::MayWrite(const ua::RequestContext& ctx) {
  return ctx.securityMode == ua::MessageSecurityMode::kSignAndEncrypt &&
         TrustedClient(ctx.clientCertificate);
}

bool Destination::TrustedClient(const std::string& der) {
  bool trusted = CheckClient(der).trusted;
  std::lock_guard lock(accessMu_);
  if (accessVerdicts_.size() >= 64) accessVerdicts_.clear();
  accessVerdicts_[der] = {.trusted = trusted, .at = std::chrono::steady_clock::now()};
  return trusted;
}

bool Destination::MayWriteAsShown(const ua::RequestContext& ctx) {
  if (ctx.securityMode != ua::MessageSecurityMode::kSignAndEncrypt) return false;
  {
    std::lock_guard lock(accessMu_);
    auto it = accessVerdicts_.find(ctx.clientCertificate);
    if (it != accessVerdicts_.end() &&
        std::chrono::steady_clock::now() - it->second.at < kAccessVerdictLife) {
      return it->second.trusted;
    }
  }
  return MayWrite(ctx);
}

base::Status Destination::ClientCertificateInTime(const std::string& der) {
  base::Status inTime = trust_.InTime(der, clock_.Now());
  if (!inTime) CheckClient(der);  // said once (and kept with the refused ones when unknown)
  return inTime;
}

ua::TrustVerdict Destination::CheckClient(const std::string& der) {
  ua::TrustVerdict v = trust_.Check(der, clock_.Now());
  if (v.firstRefusal && v.listed && !v.inTime) {
    const bool expired = v.notAfter != 0 && clock_.Now().Unix() > v.notAfter;
    diag::Logf(deps_.logf, "warning",
               "destination {}: client certificate {} is in the trusted folder, but {} {}; it "
               "opens no channel until a current certificate replaces it in {}",
               deps_.name, v.thumbprint, expired ? "it expired on" : "it is not valid until",
               base::FormatRfc3339(base::Time::FromUnix(expired ? v.notAfter : v.notBefore)),
               trust_.TrustedDir().string());
  } else if (v.firstRefusal && !v.inTime) {
    diag::Logf(deps_.logf, "warning",
               "destination {}: client certificate {} is refused: {}; it is kept in {}", deps_.name,
               v.thumbprint, v.inTime.error().Message(),
               v.kept ? v.rejectedFile.string() : trust_.RejectedDir().string());
  } else if (v.firstRefusal) {
    if (v.kept) {
      diag::Logf(deps_.logf, "warning",
                 "destination {}: client certificate {} is not trusted: its sessions can read but "
                 "not write; to allow writes, move {} into {}",
                 deps_.name, v.thumbprint, v.rejectedFile.string(), trust_.TrustedDir().string());
    } else {
      diag::Logf(deps_.logf, "warning",
                 "destination {}: client certificate {} is not trusted: its sessions can read but "
                 "not write; it could not be kept in {}: {}",
                 deps_.name, v.thumbprint, trust_.RejectedDir().string(), v.kept.error().Message());
    }
  }
  return v;
}

std::vector<std::uint32_t> Destination::HandleWrite(const ua::RequestContext& ctx,
                                                    const std::vector<ua::WriteValue>& values,
                                                    const base::Context& serving) {
  std::string writer = ctx.peer.empty() ? std::string(kUnknownWriter) : ctx.peer;
  std::optional<bool> mayWrite;  // asked once, when a node gets that far
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (const auto& wv : values) {
    std::shared_ptr<const Variable> var;
    if (!wv.nodeId.IsNull()) {
      std::lock_guard lock(mu_);
      auto it = byNode_.find(ua::FormatNodeId(wv.nodeId));
      if (it != byNode_.end()) var = it->second;
    }
    if (!var) {
      out.push_back(ua::status::kBadNodeIdUnknown);
    } else if (wv.attributeId != ua::attr::kValue || !var->writable || !deps_.write) {
      out.push_back(ua::status::kBadNotWritable);
    } else {
      if (!mayWrite) mayWrite = MayWrite(ctx);
      out.push_back(*mayWrite ? WriteOne(wv, *var, writer, serving) : Refuse(ctx, *var, writer));
    }
  }
  return out;
}

std::uint32_t Destination::Refuse(const ua::RequestContext& ctx, const Variable& var,
                                  const std::string& writer) {
  std::string why;
  if (ctx.securityMode != ua::MessageSecurityMode::kSignAndEncrypt) {
    why = cfg_.OffersEncrypted()
              ? "writes are taken only over an encrypted session with a trusted client "
                "certificate; this session is not encrypted"
              : "writes are taken only over an encrypted session with a trusted client "
                "certificate; this server's security is \"none\"";
  } else {
    why = fmt::format(
        "the client certificate is not trusted; move it from {} to {} to allow "
        "writes",
        trust_.RejectedDir().string(), trust_.TrustedDir().string());
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = refusalsLogged_.insert(why).second;
  }
  if (first) {
    diag::Logf(deps_.logf, "warning", "destination {}: write of {} by {} refused: {}", deps_.name,
               var.nodeText, writer, why);
  }
  if (deps_.traffic) {
    deps_.traffic({.time = clock_.Now(),
                   .protocol = std::string(kProtocol),
                   .destination = deps_.name,
                   .action = "write",
                   .target = var.nodeText,
                   .status = "error",
                   .note = "access denied: " + why});
  }
  return status::kBadUserAccessDenied;
}

std::uint32_t Destination::WriteOne(const ua::WriteValue& wv, const Variable& var,
                                    const std::string& writer, const base::Context& serving) {
  if (!wv.value.value || wv.value.value->IsEmpty()) return ua::status::kBadTypeMismatch;
  // A value of a type no tag takes (a date, bytes, a node id) or an array for these scalar
  // variables is the client's type error, not a value out of range: the engine is not asked.
  base::Json value = JsonOf(*wv.value.value);
  if (value.is_null() || value.is_array()) return ua::status::kBadTypeMismatch;
  const base::Time startTime = clock_.Now();
  const base::Instant start = clock_.Steady();
  // Closing the destination ends a write still waiting for its device: the server's connection
  // tasks, which Close waits for, are not held for the rest of the time-out.
  base::Status st = deps_.write(serving.WithTimeout(kWriteTimeout), var.info.id, value, writer);
  if (deps_.traffic) {
    deps_.traffic({.time = startTime,
                   .protocol = std::string(kProtocol),
                   .destination = deps_.name,
                   .action = "write",
                   .target = var.nodeText,
                   .durationMs = MillisSince(clock_, start),
                   .status = st ? "ok" : "error",
                   .note = st ? "" : st.error().Message()});
  }
  return WriteStatus(st);
}

std::string Destination::ListenError(const base::Error& err) const {
  std::string addr = ListenAddress(cfg_);
  if (adapter::IsAddressInUse(err)) {
    return fmt::format(
        "cannot listen on opc.tcp://{}: port {} is already in use by another program on this "
        "device (or another OPC UA server in this design); the server retries every 5 s",
        addr, cfg_.port);
  }
  return fmt::format("cannot listen on opc.tcp://{}: {}", addr, err.Message());
}

void Destination::Serve(const base::Context& ctx) {
  while (!ctx.Done()) {
    base::Status st;
    std::shared_ptr<ua::Server> server;
    if (auto built = Build(); !built) {
      st = base::Fail(built.error());
    } else {
      server = std::move(*built);
      Populate(server);
      server->SetWriteHook(
          [this, ctx](const ua::RequestContext& rc, const std::vector<ua::WriteValue>& values) {
            return HandleWrite(rc, values, ctx);
          });
      server->SetUserAccessHook([this](const ua::RequestContext& rc, const ua::Node& node) {
        std::uint8_t level = node.userAccessLevel;
        if ((level & ua::access::kCurrentWrite) != 0 && !MayWriteAsShown(rc))
          level &= static_cast<std::uint8_t>(~ua::access::kCurrentWrite);
        return level;
      });
      st = server->Start();
    }
    if (st) {
      std::string certificateProblem;
      {
        std::lock_guard lock(mu_);
        running_ = true;
        certificateProblem = certificateProblem_;
      }
      if (certificateProblem.empty()) {
        SetStatus(adapter::kStateConnected, "");
      } else if (cfg_.OffersEncrypted()) {
        // The server runs, but no client that checks certificates takes it: an error for the
        // health verdict, not a silent "connected".
        SetStatus(adapter::kStateError,
                  fmt::format("OPC UA server listening on opc.tcp://{}, but {}",
                              ListenAddress(cfg_), certificateProblem));
      } else {
        SetStatus(adapter::kStateConnected, "");
        diag::Logf(deps_.logf, "warning", "destination {}: {}", deps_.name, certificateProblem);
      }
      while (clock_.Sleep(ctx, 24h) == base::Wake::kElapsed) {
      }
      server->Stop();
      std::lock_guard lock(mu_);
      running_ = false;
      break;
    }
    if (server) server->Stop();
    SetStatus(adapter::kStateError, ListenError(st.error()));
    clock_.Sleep(ctx, kRetryInterval);
  }
  {
    std::lock_guard lock(mu_);
    srv_.reset();
    vars_.clear();
    byNode_.clear();
  }
  SetStatus(adapter::kStateDisconnected, "");
}

void Destination::Start(const base::Context& ctx) {
  std::lock_guard lock(startMu_);
  if (serving_) return;
  serving_.emplace(
      "opcua " + deps_.name, [this](const base::Context& c) { Serve(c); }, deps_.logf, ctx);
}

void Destination::Close() {
  std::lock_guard lock(startMu_);
  if (serving_) serving_->Stop();
}

adapter::TestResult Destination::Test(const base::Context& /*ctx*/) {
  const base::Instant start = clock_.Steady();
  LoadedCertificate cert = Load(deps_.dataDir, cfg_.certFile, cfg_.keyFile, Hosts());
  adapter::TestResult result;
  if (!cert.status && cfg_.OffersEncrypted()) {
    result.message = fmt::format("certificate {}: {}", cert.path, cert.status.error().Message());
  } else {
    ua::Waker waker;
    auto listener = ua::TcpListener::Listen(
        cfg_.host, static_cast<std::uint16_t>(std::clamp<std::int64_t>(cfg_.port, 0, 65535)),
        &waker);
    base::Status st = listener ? base::Status{} : base::Fail(listener.error());
    result = adapter::ListenResult("opc.tcp://" + ListenAddress(cfg_), st);
  }
  result.durationMs = MillisSince(clock_, start);
  return result;
}

}  // namespace tarveloquin::protocols::opcuasrv
