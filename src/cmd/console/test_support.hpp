// Helpers of the console's tests: a Ui that records what a command shows, and the scripted
// stand-in for the runtime's management API (testdata/event_peer.py).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "cmd/console/terminal.hpp"
#include "platform/process.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console::testui {

// Keeps what a command shows, one line per call.
class RecordingUi final : public Ui {
 public:
  explicit RecordingUi(std::vector<std::string>* lines) : lines_(lines) {}
  void Banner(std::string_view text) override { lines_->push_back("banner: " + std::string(text)); }
  void Fail(std::string_view text) override { lines_->push_back("fail: " + std::string(text)); }
  bool Finished(std::string_view url) override {
    lines_->push_back("finished: " + std::string(url));
    return false;
  }
  void Note(std::string_view text) override { lines_->push_back("note: " + std::string(text)); }
  void Step(std::string_view text) override { lines_->push_back("step: " + std::string(text)); }

 private:
  std::vector<std::string>* lines_;
};

// The scripted management API on 127.0.0.1 (HTTPS with a certificate and key), answering from
// `script` (see event_peer.py); stopped with the object.
class EventPeer {
 public:
  explicit EventPeer(std::string_view script, const std::string& cert = {},
                     const std::string& key = {}) {
    const std::filesystem::path scriptFile = dir_ / "script.json";
    (void)base::WriteFileAtomic(scriptFile, script);
    std::vector<std::string> argv = {
        testing::kPython,
        (testing::SourceDir() / "src/cmd/console/testdata/event_peer.py").string(),
        scriptFile.string()};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    platform::StartOptions start;
    start.outputFile = (dir_ / "peer.log").string();
    auto started = platform::StartProcess(argv, start);
    if (!started) return;
    process_.emplace(std::move(*started));
    (void)testing::WaitUntil([&] {
      auto log = base::ReadFile(dir_ / "peer.log");
      if (!log) return false;
      auto at = log->find("port ");
      auto nl = log->find('\n', at == std::string::npos ? 0 : at);
      if (at == std::string::npos || nl == std::string::npos) return false;
      port_ = std::stoi(log->substr(at + 5, nl - at - 5));
      return true;
    });
  }
  ~EventPeer() {
    if (process_) {
      process_->Signal(SIGKILL);
      process_->Wait();
    }
  }
  EventPeer(const EventPeer&) = delete;
  EventPeer& operator=(const EventPeer&) = delete;

  // 0 when the peer did not start.
  int Port() const { return port_; }
  std::string Listen() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  testing::TempDir dir_;
  std::optional<platform::Process> process_;
  int port_ = 0;
};

}  // namespace tarveloquin::cmd::console::testui
