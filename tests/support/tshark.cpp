#include "support/tshark.hpp"

#include <fmt/format.h>

#include <fstream>

#include "support/peer.hpp"

namespace tarveloquin::testing {
namespace {

// Everything a program writes to its standard output.
std::string OutputOf(const std::vector<std::string>& argv) {
  PeerProcess process(argv);
  std::string out;
  while (auto line = process.ReadLine(std::chrono::seconds(60))) out += *line + "\n";
  process.Stop();
  return out;
}

}  // namespace

TsharkDecode DecodeWithTshark(const std::vector<TsharkFrame>& frames, std::uint16_t serverPort,
                              const std::filesystem::path& dir, const TsharkOptions& options) {
  TsharkDecode result;
  if (FindOnPath("tshark").empty() || FindOnPath("text2pcap").empty()) {
    result.error = "tshark or text2pcap is not installed (scripts/setup.sh installs them)";
    return result;
  }
  result.available = true;
  std::filesystem::create_directories(dir);
  const std::filesystem::path dump = dir / "frames.txt";
  const std::filesystem::path capture = dir / "frames.pcap";
  {
    // text2pcap's direction marks: O (outbound) swaps the ports of -T and -u, so a client's frame
    // is marked I (from 40000 to the server port).
    std::ofstream out(dump);
    for (const TsharkFrame& f : frames) {
      if (options.transport != TsharkTransport::kEthernet)
        out << (f.fromClient ? "I" : "O") << "\n";
      for (std::size_t i = 0; i < f.payload.size(); ++i) {
        if (i % 16 == 0) out << fmt::format("{:06x}", i);
        out << fmt::format(" {:02x}", f.payload[i]);
        if (i % 16 == 15 || i + 1 == f.payload.size()) out << "\n";
      }
    }
  }
  const std::string ports = fmt::format("40000,{}", serverPort);
  const bool udp = options.transport == TsharkTransport::kUdp;
  if (options.transport == TsharkTransport::kEthernet) {
    OutputOf({"text2pcap", "-q", dump.string(), capture.string()});
  } else {
    OutputOf({"text2pcap", "-q", "-D", "-4", "127.0.0.1,127.0.0.1", udp ? "-u" : "-T", ports,
              dump.string(), capture.string()});
  }
  if (!std::filesystem::exists(capture)) {
    result.error = "text2pcap wrote no capture";
    return result;
  }
  // A port that is not the protocol's own is decoded as `decodeAs` on request.
  std::vector<std::string> read = {"tshark", "-n", "-r", capture.string()};
  if (!options.decodeAs.empty()) {
    read.insert(read.end(), {"-d", fmt::format("{}.port=={},{}", udp ? "udp" : "tcp", serverPort,
                                               options.decodeAs)});
  }
  std::vector<std::string> verbose = read;
  verbose.push_back("-V");
  result.text = OutputOf(verbose);
  read.insert(read.end(), {"-q", "-z", "expert"});
  const std::string expert = OutputOf(read);
  // The expert summary lists nothing but its frame when no note came up.
  for (std::string_view line :
       {std::string_view("Errors"), std::string_view("Warnings"), std::string_view("Notes")}) {
    if (expert.find(line) != std::string::npos) result.expert = expert;
  }
  return result;
}

}  // namespace tarveloquin::testing
