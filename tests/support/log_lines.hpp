// What a component logs, collected line by line ("<level><separator><message>") for a test to
// read while the component runs.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarveloquin::testing {

class LogLines {
 public:
  explicit LogLines(std::string separator = " ") : separator_(std::move(separator)) {}

  // The log function to hand the component; this object outlives the component.
  std::function<void(std::string_view level, std::string_view message)> Fn() {
    return [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(level) + separator_ + std::string(message));
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that hold `part`.
  std::vector<std::string> With(std::string_view part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t Count(std::string_view part) { return With(part).size(); }
  // The lines so far; none are kept.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  const std::string separator_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarveloquin::testing
