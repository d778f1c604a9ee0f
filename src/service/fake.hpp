// A service manager without a service manager, for tests: it keeps the service's registration and
// state in memory, or in a JSON file so that several processes (a program run once per command)
// share one service. It answers like the systemd manager, texts included.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "service/service.hpp"

namespace tarveloquin::service {

struct FakeState {
  bool supported = true;  // false: the service manager cannot be reached
  bool admin = true;      // false: Control lacks the rights
  bool installed = false;
  bool running = false;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> actions;  // every Control that succeeded, in order
};

class FakeManager final : public ServiceManager {
 public:
  // In memory; `program` is the path an install registers.
  explicit FakeManager(std::string program = "/usr/bin/tarveloquin-gateway");
  // In the JSON file `file` (read on every call, written after every change; a missing file is
  // a fresh machine). The program an install registers is `program`.
  FakeManager(std::filesystem::path file, std::string program);

  State Query() override;
  base::Status Control(std::string_view action, const Settings& settings) override;
  Installation Installed() override;

  FakeState Get();
  void Set(const FakeState& state);

 private:
  FakeState Load();
  void Store(const FakeState& state);

  // Set at construction.
  std::string program_;
  std::filesystem::path file_;  // empty: in memory

  std::mutex mu_;
  FakeState state_;  // guarded by mu_; also orders the reads and writes of file_
};

}  // namespace tarveloquin::service
