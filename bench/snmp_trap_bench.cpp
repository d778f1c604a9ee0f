// Notifications handled per second by the trap receiver: a version 2c trap beside version 3 traps
// of an authNoPriv and an authPriv user (each of which derives the user's keys afresh: 1 MiB of
// hashing per pass phrase). The datagrams are handed to the receiver as its reading task would.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include "protocols/snmp/trap.hpp"
#include "protocols/snmp/v3.hpp"

namespace {

using namespace tarveloquin;
using namespace tarveloquin::protocols::snmp;

const USMConfig kAuthUser{.userName = "authuser",
                          .securityLevel = "authNoPriv",
                          .authProtocol = "SHA",
                          .authPassword = "maplesyrup"};
const USMConfig kPrivUser{.userName = "privuser",
                          .securityLevel = "authPriv",
                          .authProtocol = "SHA",
                          .authPassword = "maplesyrup",
                          .privProtocol = "AES",
                          .privPassword = "privacy phrase"};

std::vector<VarBind> Bindings() {
  return {{.oid = *ParseOID(".1.3.6.1.2.1.1.3.0"), .tag = kTagTimeTicks, .uintValue = 12345},
          {.oid = *ParseOID(".1.3.6.1.6.3.1.1.4.1.0"),
           .tag = kTagObjectId,
           .str = ".1.3.6.1.6.3.1.1.5.3"},
          {.oid = *ParseOID(".1.3.6.1.2.1.2.2.1.8.3"), .tag = kTagInteger, .intValue = 2}};
}

Bytes V2cTrap() {
  return EncodeCommunityMessage(kVersion2c, "public",
                                EncodePDU(kTrapV2, 1, 0, 0, 0, 0, Bindings()));
}

Bytes V3Trap(const USMConfig& user) {
  const Bytes engine = {0x80, 0x00, 0x1F, 0x88, 0x80, 0x01};
  EngineCache cache;
  const UsmKeys keys = cache.KeysFor(engine, user);
  return *BuildV3Message(7, kMaxMessageSize, keys.auth, keys.priv, false, user,
                         {.engineID = engine, .boots = 1, .time = 10, .userName = user.userName},
                         BuildScopedPDU(engine, "", EncodePDU(kTrapV2, 1, 0, 0, 0, 0, Bindings())));
}

void HandleTraps(benchmark::State& state, const Bytes& datagram) {
  auto l = TrapListener::Listen({.enabled = true,
                                 .listen = "127.0.0.1:0",
                                 .users = {{"authuser", kAuthUser}, {"privuser", kPrivUser}}},
                                {});
  if (!l) {
    state.SkipWithError(l.error().Message().c_str());
    return;
  }
  platform::UdpPeer from;
  auto* in = reinterpret_cast<sockaddr_in*>(&from.addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.len = sizeof(sockaddr_in);
  for (auto _ : state) (*l)->Handle(datagram, from);
  const TrapStats s = (*l)->Stats();
  if (s.rejected != 0) state.SkipWithError(s.lastError.c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_TrapV2c(benchmark::State& state) { HandleTraps(state, V2cTrap()); }
void BM_TrapV3AuthNoPriv(benchmark::State& state) { HandleTraps(state, V3Trap(kAuthUser)); }
void BM_TrapV3AuthPriv(benchmark::State& state) { HandleTraps(state, V3Trap(kPrivUser)); }

BENCHMARK(BM_TrapV2c);
BENCHMARK(BM_TrapV3AuthNoPriv);
BENCHMARK(BM_TrapV3AuthPriv);

}  // namespace

BENCHMARK_MAIN();
