// What the client-against-server tests share: a server on a fake clock with a few nodes and the
// certificates of both ends, and a hand-made client for requests our own client never sends.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "protocols/uastack/client.hpp"
#include "protocols/uastack/server.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/testpki.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::uastack::client_server {

using namespace std::chrono_literals;

inline base::Context Ctx() { return base::Context().WithTimeout(10s); }

inline DataValue ValueOf(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}

struct ClientServerFixture {
  testing::TempDir dir;
  base::FakeClock clock{testpki::CertificateTime()};
  testpki::Pair serverPki;
  testpki::Pair clientPki;
  std::unique_ptr<Server> server;
  std::uint16_t ns = 0;

  explicit ClientServerFixture(std::vector<EndpointSecurity> security, std::uint32_t buffer = 65535,
                               const std::function<void(ServerConfig&)>& tweak = nullptr) {
    serverPki = testpki::Make(dir.Path(), "server", "urn:test:server");
    clientPki = testpki::Make(dir.Path(), "client", "urn:test:client");
    ServerConfig cfg;
    cfg.port = 0;
    cfg.security = std::move(security);
    cfg.applicationUri = "urn:test:server";
    cfg.certificate = LoadCertificateFile(serverPki.certFile)->der;
    cfg.privateKey = *LoadPrivateKeyFile(serverPki.keyFile);
    cfg.receiveBufferSize = buffer;
    cfg.sendBufferSize = buffer;
    if (tweak) tweak(cfg);
    server = std::make_unique<Server>(cfg, clock);
    auto& nodes = server->Nodes();
    ns = nodes.AddNamespace("urn:test:tags");
    EXPECT_TRUE(nodes.AddFolder(NodeId::String(ns, "Pumps"), {ns, "Pumps"},
                                NodeId::Numeric(0, ns0::kObjectsFolder)));
    EXPECT_TRUE(nodes.AddVariable(NodeId::String(ns, "Pumps.Speed"), {ns, "Speed"},
                                  NodeId::String(ns, "Pumps"), NodeId::Numeric(0, ns0::kDouble),
                                  ValueOf(Variant::Double(12.5)),
                                  access::kCurrentRead | access::kCurrentWrite));
    EXPECT_TRUE(nodes.AddVariable(NodeId::String(ns, "Pumps.Name"), {ns, "Name"},
                                  NodeId::String(ns, "Pumps"), NodeId::Numeric(0, ns0::kString),
                                  ValueOf(Variant::String("P1")),
                                  access::kCurrentRead | access::kCurrentWrite));
    EXPECT_TRUE(nodes.AddVariable(NodeId::String(ns, "Pumps.Fixed"), {ns, "Fixed"},
                                  NodeId::String(ns, "Pumps"), NodeId::Numeric(0, ns0::kBoolean),
                                  ValueOf(Variant::Boolean(true)), access::kCurrentRead));
    EXPECT_TRUE(server->Start());
  }

  std::string Url() const { return fmt::format("opc.tcp://127.0.0.1:{}", server->Port()); }

  std::unique_ptr<Client> MakeClient(MessageSecurityMode mode, std::string_view policy,
                                     std::uint32_t buffer = 65535,
                                     std::uint32_t lifetimeMs = 60000) {
    ClientSettings s;
    s.endpointUrl = Url();
    s.securityMode = mode;
    s.securityPolicyUri = std::string(policy);
    s.certificateFile = clientPki.certFile;
    s.privateKeyFile = clientPki.keyFile;
    s.receiveBufferSize = buffer;
    s.sendBufferSize = buffer;
    s.tokenLifetimeMs = lifetimeMs;
    auto c = Client::Create(s, clock);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }
};

inline ReadValueId ValueId(const NodeId& id) { return ReadValueId{id, attr::kValue, "", {}}; }

// A hand-made client on a channel without security, for requests our own client never sends.
struct RawSession {
  Waker waker;
  TcpStream stream;
  ChannelSecurity sec;
  std::uint32_t next = 1;
  base::SteadyTime deadline = std::chrono::steady_clock::now() + 10s;

  base::Status Open(std::uint16_t port, std::uint32_t lifetimeMs = 60000) {
    auto s = TcpStream::Dial("127.0.0.1", port, deadline, &waker);
    if (!s) return base::Fail(s.error());
    stream = std::move(*s);
    if (auto st = stream.WriteAll(EncodeHello({}), deadline); !st) return st;
    if (auto ack = ReadChunk(stream, 65535, deadline); !ack) return base::Fail(ack.error());
    OpenSecureChannelRequest req;
    req.securityMode = MessageSecurityMode::kNone;
    req.requestedLifetime = lifetimeMs;
    auto opn = sec.EncodeOpen(next++, EncodeMessage(typeid_::kOpenSecureChannelRequest, req));
    if (!opn) return base::Fail(opn.error());
    if (auto st = stream.WriteAll(*opn, deadline); !st) return st;
    auto in = ReadChunk(stream, 65535, deadline);
    if (!in) return base::Fail(in.error());
    auto payload = sec.DecodeOpen(*in);
    if (!payload) return base::Fail(payload.error());
    Reader r(payload->body);
    r.NodeId();
    auto resp = r.Record<OpenSecureChannelResponse>();
    if (auto st = r.Check(); !st) return st;
    sec.channelId = resp.securityToken.channelId;
    SecurityToken token;
    token.tokenId = resp.securityToken.tokenId;
    sec.InstallToken(std::move(token));
    return {};
  }

  // Renews the channel's token without taking the new one into use.
  base::Status Renew() {
    OpenSecureChannelRequest req;
    req.requestType = 1;
    req.securityMode = MessageSecurityMode::kNone;
    req.requestedLifetime = 60000;
    auto opn = sec.EncodeOpen(next++, EncodeMessage(typeid_::kOpenSecureChannelRequest, req));
    if (!opn) return base::Fail(opn.error());
    if (auto st = stream.WriteAll(*opn, deadline); !st) return st;
    auto in = ReadChunk(stream, 65535, deadline);
    if (!in) return base::Fail(in.error());
    if (!in->starts_with("OPNF")) return base::Failf("renewal answered with {}", in->substr(0, 4));
    if (auto payload = sec.DecodeOpen(*in); !payload) return base::Fail(payload.error());
    return {};
  }

  // Creates and activates an anonymous session on the channel.
  base::Status SignIn() {
    CreateSessionRequest create;
    create.requestedSessionTimeout = 600000;
    auto created = Call(typeid_::kCreateSessionRequest, create);
    if (!created) return base::Fail(created.error());
    Reader cr(*created);
    cr.NodeId();
    ActivateSessionRequest activate;
    activate.header.authenticationToken = cr.Record<CreateSessionResponse>().authenticationToken;
    activate.userIdentityToken.typeId = NodeId::Numeric(0, typeid_::kAnonymousIdentityToken);
    activate.userIdentityToken.encoding = ExtensionObject::Encoding::kBinary;
    activate.userIdentityToken.body =
        Encode([](Writer& w) { w.Record(AnonymousIdentityToken{"anonymous"}); });
    auto activated = Call(typeid_::kActivateSessionRequest, activate);
    if (!activated) return base::Fail(activated.error());
    Reader ar(*activated);
    if (!(ar.NodeId() == NodeId::Numeric(0, typeid_::kActivateSessionResponse))) {
      return base::Fail("the session was not activated");
    }
    return {};
  }

  // Sends one request; gives the whole response, its type id included. An Error message fails
  // with its status name.
  template <typename T>
  base::Result<std::string> Call(std::uint32_t typeId, const T& msg) {
    auto chunks = sec.EncodeSymmetric("MSG", next++, EncodeMessage(typeId, msg));
    if (!chunks) return base::Fail(chunks.error());
    for (const auto& c : *chunks) {
      if (auto st = stream.WriteAll(c, deadline); !st) return base::Fail(st.error());
    }
    auto in = ReadChunk(stream, 65535, deadline);
    if (!in) return base::Fail(in.error());
    if (in->starts_with("ERRF")) {
      auto err = DecodeError(std::string_view(*in).substr(8));
      if (!err) return base::Fail(err.error());
      return base::Fail(std::string(StatusCodeName(err->error)));
    }
    auto payload = sec.DecodeSymmetric(*in);
    if (!payload) return base::Fail(payload.error());
    return payload->body;
  }
};

}  // namespace tarveloquin::protocols::uastack::client_server
