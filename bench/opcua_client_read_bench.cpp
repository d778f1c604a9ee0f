// Read rate of the "opcua-client" source's client against node-opcua's server, beside node-opcua's
// own client on the same 100 nodes of the same server in the same run: each reads ns=1;s=Bench.0
// ... Bench.99 one node per Read request, in turn, over security None, for the same time.
//
//   opcua_client_read_bench [seconds per measurement, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocols/opcuaclient/client.hpp"
#include "protocols/uastack/testpki.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

using Seconds = std::chrono::duration<double>;
namespace ua = uastack;

constexpr int kNodes = 100;

int Run(double seconds) {
  testing::TempDir dir;
  auto peerDir = std::filesystem::path(TV_SOURCE_DIR) / "tests" / "opcua_peer";
  if (!std::filesystem::exists(peerDir / "node_modules" / "node-opcua")) {
    std::fprintf(stderr, "node-opcua is not installed (scripts/setup.sh)\n");
    return 1;
  }
  int port = testing::FreePort();
  ua::testpeer::Child server({"node", (peerDir / "peer.js").string(), "server",
                              (dir.Path() / "server").string(), std::to_string(port)});
  if (!server.WaitForLine("READY", std::chrono::seconds(60))) {
    std::fprintf(stderr, "node-opcua's server did not start:\n%s\n", server.Output().c_str());
    return 1;
  }
  std::string url = EndpointURL("127.0.0.1", port, "");

  Config cfg;
  cfg.endpoint = url;
  cfg.timeout = std::chrono::seconds(5);
  Client client(cfg, ServerTrust{});
  if (auto st = client.Connect(base::Context()); !st) {
    std::fprintf(stderr, "connect: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::vector<ua::NodeId> nodes;
  for (int i = 0; i < kNodes; ++i)
    nodes.push_back(ua::NodeId::String(1, "Bench." + std::to_string(i)));
  long ours = 0;
  auto start = std::chrono::steady_clock::now();
  auto until =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& node : nodes) {
      auto v = client.ReadValue(base::Context(), node);
      if (!v) {
        std::fprintf(stderr, "read: %s\n", v.error().Message().c_str());
        return 1;
      }
      ++ours;
    }
  }
  double oursTook = Seconds(std::chrono::steady_clock::now() - start).count();
  client.Close();

  ua::testpeer::Child theirs({"node", (peerDir / "peer.js").string(), "readbench",
                              (dir.Path() / "bench").string(), url, std::to_string(kNodes),
                              std::to_string(seconds)});
  // The one output line is the figures; wait for the program to end.
  theirs.WaitForLine("\x01", std::chrono::seconds(static_cast<int>(seconds) + 60));
  theirs.Stop();
  std::string out = theirs.Output();
  std::size_t brace = out.rfind("{\"reads\"");
  if (brace == std::string::npos) {
    std::fprintf(stderr, "node-opcua's client gave no figures:\n%s\n", out.c_str());
    return 1;
  }
  base::Json figures = base::Json::parse(out.substr(brace, out.find('\n', brace) - brace));
  double theirRate = figures["reads"].get<double>() / figures["seconds"].get<double>();
  double ourRate = static_cast<double>(ours) / oursTook;
  std::printf("%d nodes, one node per Read, security None, %.0f s each\n", kNodes, seconds);
  std::printf("  opcua-client source client: %10.0f reads/s\n", ourRate);
  std::printf("  node-opcua client:          %10.0f reads/s\n", theirRate);
  std::printf("  ratio (ours / theirs):      %10.2f\n", ourRate / theirRate);
  return 0;
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  return tarveloquin::protocols::opcuaclient::Run(seconds);
}
