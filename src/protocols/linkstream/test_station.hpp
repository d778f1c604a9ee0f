// The far end of a TestPty for the serial clients' tests of late and garbled answers: it cuts
// what the client sends into requests, asks the test what to answer to each, and sends each
// answer once its delay has passed (with the test's noise right ahead of it). An answer can so
// reach the line after the client's time-out, while the client already waits for its next one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "protocols/linkstream/test_pty.hpp"
#include "support/emitted.hpp"
#include "tags/value.hpp"

namespace tarveloquin::protocols::linkstream {

class PtyStation {
 public:
  struct Answer {
    std::string bytes;                       // nothing is sent when empty (and no noise either)
    std::chrono::milliseconds delay{};       // from the request's last byte
    std::string noise;                       // sent ahead of the answer
    std::chrono::milliseconds noiseAhead{};  // how long ahead (none: right ahead)
  };
  // The length of the request at the front of `pending`: 0 while it is not all there yet, none
  // when no request starts at its first byte (which is then dropped).
  using Cut = std::function<std::optional<std::size_t>(std::string_view pending)>;
  // What to answer to `request`, the `n`th one (counted from 1); called on the station's task.
  using Respond = std::function<Answer(std::string_view request, int n)>;

  PtyStation(const TestPty& pty, Cut cut, Respond respond)
      : pty_(pty), cut_(std::move(cut)), respond_(std::move(respond)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PtyStation() {
    stop_ = true;
    thread_.join();
  }
  PtyStation(const PtyStation&) = delete;
  PtyStation& operator=(const PtyStation&) = delete;

  // The requests cut so far.
  int Requests() const { return requests_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point at;
    std::string bytes;
  };

  void Run() {
    std::string pending;
    std::vector<Due> due;
    while (!stop_) {
      const auto now = Clock::now();
      // In the order they fall due.
      std::ranges::sort(due, {}, &Due::at);
      while (!due.empty() && due.front().at <= now) {
        if (!due.front().bytes.empty()) pty_.Send(due.front().bytes);
        due.erase(due.begin());
      }
      pending += pty_.Read(4096, std::chrono::milliseconds(2));
      for (;;) {
        if (pending.empty()) break;
        const std::optional<std::size_t> len = cut_(pending);
        if (!len) {
          pending.erase(0, 1);
          continue;
        }
        if (*len == 0 || *len > pending.size()) break;
        const std::string request = pending.substr(0, *len);
        pending.erase(0, *len);
        Answer a = respond_(request, ++requests_);
        if (a.bytes.empty()) continue;
        const auto at = Clock::now() + a.delay;
        if (a.noiseAhead > std::chrono::milliseconds::zero()) {
          due.push_back({at - a.noiseAhead, std::move(a.noise)});
          due.push_back({at, std::move(a.bytes)});
        } else {
          due.push_back({at, a.noise + a.bytes});
        }
      }
    }
  }

  const TestPty& pty_;
  const Cut cut_;
  const Respond respond_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Noise for the line: `n` bytes of any value.
inline std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Every GOOD value of each tag is the one `want` gives for it: a late or garbled answer never
// reached another tag.
inline void ExpectOnlyRightValues(tarveloquin::testing::Emitted& emitted,
                                  const std::map<std::string, double>& want) {
  std::lock_guard lock(emitted.mu);
  for (const tags::Value& v : emitted.values) {
    if (v.quality != tags::kGood) continue;
    EXPECT_EQ(v.Number(), want.at(v.tagId)) << v.tagId;
  }
}

// How many GOOD values `tag` has had.
inline int GoodCount(tarveloquin::testing::Emitted& emitted, std::string_view tag) {
  std::lock_guard lock(emitted.mu);
  int n = 0;
  for (const tags::Value& v : emitted.values) n += v.tagId == tag && v.quality == tags::kGood;
  return n;
}

}  // namespace tarveloquin::protocols::linkstream
