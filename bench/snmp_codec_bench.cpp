// SNMP codec: encoding a GetBulkRequest message, decoding a Response of 25 bindings (the answer
// to a GetBulk with max-repetitions 25, a mix of counters, gauges, integers, texts and OIDs), and
// PasswordToKey (1 MiB of SHA-1), beside crypto::Sha256 of the same 1 MiB measured in the same
// run: the floor of any key derivation that hashes that much. The closing note gives the
// figures and PasswordToKey's cost against the plain hash.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "crypto/crypto.hpp"
#include "protocols/snmp/pdu.hpp"
#include "protocols/snmp/usm.hpp"
#include "ratios.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

constexpr int kBindings = 25;

std::vector<VarBind> ResponseBindings() {
  std::vector<VarBind> out;
  for (int i = 0; i < kBindings; ++i) {
    VarBind vb{.oid = *ParseOID(".1.3.6.1.2.1.2.2.1." + std::to_string(10 + i % 5) + "." +
                                std::to_string(1 + i / 5))};
    switch (i % 5) {
      case 0:
        vb.tag = kTagCounter32;
        vb.uintValue = 4000000000u - static_cast<std::uint64_t>(i);
        break;
      case 1:
        vb.tag = kTagGauge32;
        vb.uintValue = 1000000000;
        break;
      case 2:
        vb.tag = kTagInteger;
        vb.intValue = -i;
        break;
      case 3:
        vb.tag = kTagOctetString;
        vb.str = "eth" + std::to_string(i);
        break;
      default:
        vb.tag = kTagObjectId;
        vb.str = ".1.3.6.1.4.1.8072.3.2.10";
        break;
    }
    out.push_back(std::move(vb));
  }
  return out;
}

const Bytes& ResponseBytes() {
  static const Bytes kBytes = EncodeCommunityMessage(
      kVersion2c, "public", EncodePDU(kResponse, 0x12345678, 0, 0, 0, 0, ResponseBindings()));
  return kBytes;
}

const std::string& OneMiB() {
  static const std::string kData(1 << 20, 'm');
  return kData;
}

void BM_EncodeGetBulk(benchmark::State& state) {
  const std::vector<VarBind> names = {{.oid = *ParseOID(".1.3.6.1.2.1.2.2.1")}};
  std::int32_t id = 0;
  for (auto _ : state) {
    Bytes out = EncodeCommunityMessage(kVersion2c, "public",
                                       EncodePDU(kGetBulkRequest, ++id, 0, 0, 0, 25, names));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeGetBulk);

void BM_DecodeResponse25(benchmark::State& state) {
  const Bytes& bytes = ResponseBytes();
  for (auto _ : state) {
    auto msg = DecodeCommunityMessage(bytes);
    auto pdu = DecodePDU(msg->pdu);
    if (!pdu || pdu->varBinds.size() != kBindings) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(pdu);
  }
  state.SetItemsProcessed(state.iterations() * kBindings);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeResponse25);

void BM_PasswordToKey(benchmark::State& state) {
  for (auto _ : state) {
    Bytes ku = PasswordToKey(crypto::HashAlgorithm::kSha1, "maplesyrup");
    benchmark::DoNotOptimize(ku);
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_PasswordToKey)->Unit(benchmark::kMillisecond);

void BM_Sha256OneMiB(benchmark::State& state) {
  for (auto _ : state) {
    std::string digest = crypto::Sha256(OneMiB());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_Sha256OneMiB)->Unit(benchmark::kMillisecond);

void PrintNote(const bench::TimesReporter& runs) {
  const double encode = runs.Time("BM_EncodeGetBulk").value_or(0);
  const double decode = runs.Time("BM_DecodeResponse25").value_or(0);
  const double ptk = runs.Time("BM_PasswordToKey").value_or(0);
  const double sha = runs.Time("BM_Sha256OneMiB").value_or(0);
  if (encode == 0 || decode == 0 || ptk == 0 || sha == 0) return;
  std::printf(
      "GetBulk message encoded in %.0f ns (%.2f M/s); 25-binding Response of %zu bytes decoded "
      "in %.2f us (%.2f M bindings/s); PasswordToKey %.2f ms, SHA-256 of 1 MiB %.2f ms: "
      "%.2f times the plain hash\n",
      encode, 1e3 / encode, ResponseBytes().size(), decode / 1e3, kBindings * 1e3 / decode,
      ptk / 1e6, sha / 1e6, ptk / sha);
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp

int main(int argc, char** argv) {
  return tarveloquin::bench::RunBenchmarks(argc, argv, tarveloquin::protocols::snmp::PrintNote);
}
