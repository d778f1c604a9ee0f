// The argument and environment arrays a spawn or an exec takes, for the process starters of this
// package.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace tarveloquin::platform {

// Pointers into copies of the words this object owns, each list ending in a null pointer. Built
// before a fork, so that the child only reads.
class ExecWords {
 public:
  explicit ExecWords(const std::vector<std::string>& argv,
                     const std::optional<std::vector<std::string>>& environment = std::nullopt)
      : words_(argv) {
    for (auto& w : words_) args_.push_back(w.data());
    args_.push_back(nullptr);
    if (environment) {
      envWords_ = *environment;
      for (auto& w : envWords_) env_.push_back(w.data());
      env_.push_back(nullptr);
    }
  }
  ExecWords(const ExecWords&) = delete;
  ExecWords& operator=(const ExecWords&) = delete;

  const char* Program() const { return args_[0]; }
  char** Argv() { return args_.data(); }
  // The environment given, or this process's when none was.
  char** Envp() { return env_.empty() ? environ : env_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> envWords_;
  std::vector<char*> args_;
  std::vector<char*> env_;
};

}  // namespace tarveloquin::platform
