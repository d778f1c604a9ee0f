// The scripted fleet hub in Go (tests/hub_peer, gorilla/websocket from Debian's packages) for
// tests of the hub link and of what is served through its tunnel: over TLS with a test CA, on
// 127.0.0.1, driven through its standard input and output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "hublink/agent_fixture.hpp"
#include "hublink/frames.hpp"
#include "platform/websocket_client.hpp"
#include "support/go_peer.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::hublink::fixture {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the hub once for the build folder (testing::BuildGoPeer: test programs take turns on a
// lock file there) and once per test program.
inline fs::path HubProgram(std::string& error) {
  static std::once_flag once;
  static fs::path program;
  static std::string failure;
  std::call_once(once, [] {
    program = testing::BuildGoPeer("hub_peer", failure);
    if (program.empty()) {
      failure += " (scripts/setup.sh installs golang-go and golang-github-gorilla-websocket-dev)";
    }
  });
  error = failure;
  return program;
}

// A test CA and a certificate for 127.0.0.1 signed by it.
struct TestCerts {
  fs::path ca, cert, key;
  std::string error;

  explicit TestCerts(const fs::path& dir) {
    ca = dir / "ca.pem";
    cert = dir / "hub.pem";
    key = dir / "hub.key";
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         (dir / "ca.key").string(),
         "-out",
         ca.string(),
         "-days",
         "2",
         "-subj",
         "/CN=hub test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key.string(), "-out", (dir / "hub.csr").string(), "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", (dir / "hub.csr").string(), "-CA", ca.string(), "-CAkey",
         (dir / "ca.key").string(), "-CAcreateserial", "-out", cert.string(), "-days", "2",
         "-extfile", (dir / "ext.cnf").string()},
    };
    for (const auto& argv : steps) {
      auto res = testing::RunProcess(argv);
      if (res.status != 0) {
        error = res.err;
        return;
      }
    }
  }
};

// The Go hub, driven through its standard input and output.
class Hub {
 public:
  explicit Hub(const fs::path& dir) : certs_(dir) {}

  bool Start() {
    std::string error;
    fs::path program = HubProgram(error);
    if (program.empty() || !certs_.error.empty()) {
      ADD_FAILURE() << error << certs_.error;
      return false;
    }
    proc_.emplace(std::vector<std::string>{program.string(), "-cert", certs_.cert.string(), "-key",
                                           certs_.key.string()},
                  false);
    auto line = proc_->ReadLine();
    if (!line || !line->starts_with("listening ")) {
      ADD_FAILURE() << "the hub did not start: " << proc_->Stderr();
      return false;
    }
    port_ = std::stoi(line->substr(10));
    return true;
  }

  std::string Url() const { return fmt::format("wss://127.0.0.1:{}/v1/link", port_); }
  const fs::path& Ca() const { return certs_.ca; }
  void Tell(std::string_view line) { ASSERT_TRUE(proc_->WriteLine(line)); }

  // The next output line that starts with `word` and a blank, without them; others are skipped.
  std::optional<std::string> Next(std::string_view word) {
    for (;;) {
      auto line = proc_->ReadLine(30s);
      if (!line) return std::nullopt;
      if (line->starts_with(std::string(word) + " ")) return line->substr(word.size() + 1);
      if (*line == word) return std::string();
    }
  }

  // The next frame of type `t`; frames of other types are skipped, unless `strict`.
  std::optional<Frame> NextFrame(std::string_view t, bool strict = false) {
    for (;;) {
      auto text = Next("frame");
      if (!text) return std::nullopt;
      auto f = DecodeFrame(*text);
      if (!f) continue;
      if (f->t == t) return f;
      // Beats and samples come when the clock says; anything else is out of order.
      if (strict && f->t != "beat" && f->t != "sample") {
        ADD_FAILURE() << "unexpected frame " << *text;
        return std::nullopt;
      }
    }
  }

 private:
  TestCerts certs_;
  std::optional<testing::PeerProcess> proc_;
  int port_ = 0;
};

// A rig whose agent dials the real hub, trusting the test CA (or the system's roots).
inline void DialHub(Rig& r, const Hub& hub, bool trustTestCa = true) {
  r.url = hub.Url();
  std::string ca = hub.Ca().string();
  r.cfg.dial = [ca, trustTestCa](const base::Context& ctx, std::string_view url,
                                 const platform::WebSocketDialOptions& options,
                                 platform::WebSocketRefused* refused) {
    auto o = options;
    if (trustTestCa) o.caFile = ca;
    return platform::DialWebSocket(ctx, url, o, refused);
  };
}

// Reads `n` "answer" lines of the hub.
inline std::vector<base::Json> Answers(Hub& hub, int n) {
  std::vector<base::Json> out;
  for (int i = 0; i < n; i++) {
    auto line = hub.Next("answer");
    if (!line) break;
    out.push_back(base::ParseJson(*line).value_or(base::Json()));
  }
  return out;
}

}  // namespace tarveloquin::hublink::fixture
