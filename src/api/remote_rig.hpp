// The remote screen's and shell's test rig: the API fixture, a second HTTP server that serves the
// API's tunnel handler (as the hub tunnel's streams do), and WebSocket clients on
// python3-websockets (tests/support/ws_peer.py) for both.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/installed.hpp"
#include "platform/http_server.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api::fixture {

// The remote shell is a login shell of the account the tests run as, so it reads that account's
// profile, and a machine's profile may run tools of its own: one that waits on a lock which an
// earlier shell, killed mid-start, left behind hangs every later shell. Tests that open shells
// give them an empty home for as long as the object lives.
struct EmptyHome {
  tarveloquin::testing::TempDir dir;
  tarveloquin::testing::ScopedEnv home{"HOME", dir.Path().string()};
};

class RemoteRig {
 public:
  explicit RemoteRig(FixtureOptions options = {}) : f(std::move(options)) {
    auto listener = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
    EXPECT_TRUE(listener);
    port = listener->Port();
    remote = std::make_unique<platform::HttpServer>(platform::HttpServerOptions{},
                                                    f.Api().RemoteHandler());
    EXPECT_TRUE(remote->Start(std::move(*listener)));
  }
  ~RemoteRig() { remote->Shutdown(std::chrono::seconds(0)); }

  // Changes the installed-design record as the gateway's own routes would.
  void Switch(const std::function<void(InstalledNote&)>& change) {
    ASSERT_TRUE(f.Api().Installed().Update([&](InstalledNote& n) {
      change(n);
      return true;
    }));
  }

  // A caller of the hub at `path` of the tunnel handler.
  std::unique_ptr<tarveloquin::testing::PeerProcess> Remote(const std::string& path,
                                                            const std::string& role = "admin",
                                                            const std::string& user = "ann") {
    return Peer(fmt::format("ws://127.0.0.1:{}{}", port, path),
                {"--header", "X-Remote-User:" + user, "--header", "X-Remote-Role:" + role});
  }
  // Waits until the log holds `line`: a session may be under way before its line is written.
  bool WaitForLogged(const std::string& line) {
    return tarveloquin::testing::WaitUntil([&] {
      const std::vector<std::string> logged = f.Logged();
      return std::find(logged.begin(), logged.end(), line) != logged.end();
    });
  }
  // Waits until the last audit record starts with `prefix`: a session is recorded as closed a
  // moment after it stops counting as open.
  bool WaitForLastAudit(std::string_view prefix) {
    return tarveloquin::testing::WaitUntil([&] {
      const std::vector<std::string> audit = f.Audit();
      return !audit.empty() && audit.back().starts_with(prefix);
    });
  }
  // A client of the API itself (the guard and the route table).
  std::unique_ptr<tarveloquin::testing::PeerProcess> Local(const std::string& path,
                                                           std::vector<std::string> extra = {}) {
    return Peer(fmt::format("ws://127.0.0.1:{}{}", f.Port(), path), std::move(extra));
  }

  EmptyHome home;  // before the API, which outlives no shell
  ApiFixture f;
  std::unique_ptr<platform::HttpServer> remote;
  std::uint16_t port = 0;

 private:
  static std::unique_ptr<tarveloquin::testing::PeerProcess> Peer(const std::string& url,
                                                                 std::vector<std::string> extra) {
    std::vector<std::string> argv{
        "/usr/bin/python3",
        (tarveloquin::testing::SourceDir() / "tests/support/ws_peer.py").string(), url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<tarveloquin::testing::PeerProcess>(argv);
  }
};

}  // namespace tarveloquin::api::fixture
