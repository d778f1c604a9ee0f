// The fakes the self-update's tests share: a signed offer, a service that runs "builds" (lines
// naming a version) on a fake clock, and the applier run on that clock.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "crypto/crypto.hpp"
#include "selfupdate/boot_note.hpp"
#include "selfupdate/update.hpp"
#include "services/testdata/download_host.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::selfupdate::updatetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarveloquin::testing::DownloadHost;
using tarveloquin::testing::kTestPublicKey;
using tarveloquin::testing::SignWithTestKey;
using tarveloquin::testing::TempDir;
using tarveloquin::testing::WaitUntil;

inline constexpr const char* kPlatform = "linux/amd64";

inline std::string Read(const fs::path& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string("<missing>");
}

inline std::string Sha256Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : crypto::Sha256(bytes)) out += fmt::format("{:02x}", c);
  return out;
}

// A signed offer of `bytes` as version `version`, fetched from `url`.
inline bundle::UpdateFile Offer(const std::string& version, std::string_view bytes,
                                const std::string& url = "https://127.0.0.1:1/build") {
  bundle::Update u{version, kPlatform, Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()),
                   url};
  return {u, SignWithTestKey(bundle::SignedText(u))};
}

inline mode_t Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The service as the applier sees it. Start runs the "build" now in the program file: a line
// "<version> <lives>": the version it writes into its boot note ("-": none) and how many times
// it still reports running after that (-1: for good). Like the runtime, every build it starts
// first runs the start-up check of a pending update.
class FakeService final : public Service {
 public:
  explicit FakeService(fs::path exe, fs::path dataDir, base::Clock& clock)
      : exe_(std::move(exe)), dataDir_(std::move(dataDir)), clock_(clock) {}

  bool Running() override {
    if (onCall) onCall();
    if (stopping_ > 0) {
      --stopping_;
      // Nothing may be renamed while the old build still runs.
      if (Read(exe_) != before_) touchedWhileRunning = true;
      return true;
    }
    if (!running_) return false;
    if (lives_ == 0) {
      running_ = false;
      return false;
    }
    if (lives_ > 0) --lives_;
    return true;
  }
  base::Status Start() override {
    if (onCall) onCall();
    calls.push_back("start");
    ++starts_;
    // Started again before the stop was seen through, on another program file.
    if (stopping_ > 0 && Read(exe_) != before_) touchedWhileRunning = true;
    if (startError && startError(starts_)) return base::Fail("boom");
    startChecks.push_back(RecoverUpdate(dataDir_, fmt::format("start-{}", starts_), clock_).kind);
    std::istringstream build(Read(exe_));
    std::string version;
    build >> version >> lives_;
    if (version != "-") WriteBootNote(dataDir_, version, clock_);
    running_ = true;
    return {};
  }
  base::Status Stop() override {
    if (onCall) onCall();
    calls.push_back("stop");
    ++stops_;
    if (onStop) {
      if (auto s = onStop(stops_); !s) return s;
    }
    before_ = Read(exe_);
    if (running_) stopping_ = stopTicks;
    running_ = false;
    return {};
  }

  std::vector<std::string> calls;
  std::vector<Recovery::Kind> startChecks;  // what each start's check of a pending update found
  std::function<void()> onCall;             // before every call the applier makes
  std::function<base::Status(int)> onStop;  // the n-th stop; an error refuses it
  std::function<bool(int)> startError;      // the n-th start fails
  int stopTicks = 0;                        // polls that still see it running after a stop
  bool touchedWhileRunning = false;

  void Run(const std::string& build) {
    std::istringstream in(build);
    std::string version;
    in >> version >> lives_;
    running_ = true;
  }

 private:
  fs::path exe_;
  fs::path dataDir_;
  base::Clock& clock_;
  bool running_ = false;
  int lives_ = -1;
  int stopping_ = 0;
  int starts_ = 0;
  int stops_ = 0;
  std::string before_;
};

// Runs the applier on a fake clock, moving the clock whenever it sleeps. Gives the result and how
// much fake time passed.
inline std::pair<Result, base::Duration> RunOnFakeClock(Applier& applier, base::FakeClock& clock) {
  std::atomic<bool> done = false;
  Result result;
  const base::Instant start = clock.Steady();
  std::thread worker([&] {
    result = applier.Run();
    done = true;
  });
  while (!done) {
    if (clock.WaitForSleepers(1, 20ms)) clock.Advance(applier.poll);
  }
  worker.join();
  return {result, clock.Steady() - start};
}

}  // namespace tarveloquin::selfupdate::updatetest
