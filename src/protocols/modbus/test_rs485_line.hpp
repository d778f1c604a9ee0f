// For tests: one RS-485 line of several stations as a test joins it. The client's port is one end
// of a socat pair, the test holds the other and passes every request on to pymodbus (through a
// second socat pair) and to stations of its own written from the serial-line standard, which
// answer reads of holding registers (function 03, 8-byte requests) late, garbled or with noise;
// whatever any of them sends goes back on the line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocols/modbus/test_standard_frames.hpp"
#include "support/peer.hpp"

namespace tarveloquin::protocols::modbus::rs485line {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using standard::Mode;
using standard::ReadAnswer;
using standard::StandardCrc;

// How one of the test's own stations answers a read.
enum class Fault : std::uint8_t {
  kLate,     // the right answer, after the master's time-out
  kGarbled,  // the right answer at once, its CRC spoiled
  kNoise,    // bytes that make no frame, at once, and nothing else
  // Every other read the right answer; in between a whole frame that checks but answers
  // something else, at once: in turn the wrong byte count, the wrong function, another unit.
  kLying,
};

struct OwnStation {
  int unit = 0;
  Fault fault = Fault::kLate;
};

inline int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

class Line {
 public:
  // `pymodbus` starts the peer (its serving mode and port are added); `late` is how long after
  // a request a late station answers.
  Line(const std::filesystem::path& dir, std::vector<std::string> pymodbus,
       std::vector<OwnStation> stations, std::chrono::milliseconds late)
      : stations_(std::move(stations)),
        late_(late),
        source_(Sub(dir, "source")),
        peer_(Sub(dir, "peer")) {
    if (!source_.Ready() || !peer_.Ready()) return;
    pymodbus.insert(pymodbus.end(), {"rtu", peer_.B()});
    pymodbus_ = std::make_unique<tarveloquin::testing::PeerProcess>(pymodbus);
    if (pymodbus_->ReadLine() != "ready") return;
    master_ = OpenRaw(source_.B());
    pymodbusEnd_ = OpenRaw(peer_.A());
    if (master_ < 0 || pymodbusEnd_ < 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~Line() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    if (pymodbusEnd_ >= 0) ::close(pymodbusEnd_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool Ready() const { return thread_.joinable(); }
  std::string Stderr() const { return pymodbus_ ? pymodbus_->Stderr() : std::string(); }
  // The port the source opens.
  const std::string& Port() const { return source_.A(); }
  // The frames of the test's own stations: each request to them, then what they sent.
  std::vector<std::pair<bool, std::string>> OwnFrames() {
    std::lock_guard lock(mu_);
    return own_;
  }
  // How long pymodbus took to begin its slowest answer, and how many requests it left
  // unanswered when the next one came.
  std::chrono::milliseconds PeerSlowest() {
    std::lock_guard lock(mu_);
    return peerSlowest_;
  }
  int PeerUnanswered() {
    std::lock_guard lock(mu_);
    return peerUnanswered_;
  }

 private:
  static std::filesystem::path Sub(const std::filesystem::path& dir, const char* name) {
    std::filesystem::create_directories(dir / name);
    return dir / name;
  }

  void Run() {
    std::string pending;  // what the source sent, cut into requests
    std::multimap<Steady::time_point, std::string> due;
    char buf[512];
    while (!stop_) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {pymodbusEnd_, POLLIN, 0}};
      const int wait = due.empty() ? 5 : 1;
      if (::poll(fds, 2, wait) > 0) {
        if ((fds[0].revents & POLLIN) != 0) {
          const ssize_t n = ::read(master_, buf, sizeof buf);
          if (n > 0) {
            (void)!::write(pymodbusEnd_, buf, static_cast<std::size_t>(n));
            pending.append(buf, static_cast<std::size_t>(n));
          }
        }
        if ((fds[1].revents & POLLIN) != 0) {
          const ssize_t n = ::read(pymodbusEnd_, buf, sizeof buf);
          if (n > 0) (void)!::write(master_, buf, static_cast<std::size_t>(n));
          if (n > 0 && peerAskedAt_) {
            NotePeer(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() -
                                                                           *peerAskedAt_));
            peerAskedAt_.reset();
          }
        }
      }
      // Every request the source sends here is 8 bytes: address, function, 2 x 2 bytes, CRC.
      while (pending.size() >= 8) {
        const std::string frame = pending.substr(0, 8);
        const auto crc = static_cast<std::uint16_t>(static_cast<std::uint8_t>(frame[6]) |
                                                    static_cast<std::uint8_t>(frame[7]) << 8);
        if (StandardCrc(frame.substr(0, 6)) != crc) {
          pending.erase(0, 1);
          continue;
        }
        pending.erase(0, 8);
        Answer(frame, due);
      }
      const auto now = Steady::now();
      while (!due.empty() && due.begin()->first <= now) {
        const std::string& bytes = due.begin()->second;
        (void)!::write(master_, bytes.data(), bytes.size());
        due.erase(due.begin());
      }
    }
  }

  void Answer(const std::string& request, std::multimap<Steady::time_point, std::string>& due) {
    const int unit = static_cast<std::uint8_t>(request[0]);
    auto it = std::ranges::find(stations_, unit, &OwnStation::unit);
    if (it == stations_.end()) {
      // pymodbus's: the one before it was never answered when this one came.
      if (peerAskedAt_) {
        std::lock_guard lock(mu_);
        ++peerUnanswered_;
      }
      peerAskedAt_ = Steady::now();
      return;
    }
    if (request[1] != 0x03) return;
    const int address =
        static_cast<std::uint8_t>(request[2]) << 8 | static_cast<std::uint8_t>(request[3]);
    const int count =
        static_cast<std::uint8_t>(request[4]) << 8 | static_cast<std::uint8_t>(request[5]);
    std::string answer = ReadAnswer(Mode::kRtu, unit, address, count);
    auto at = Steady::now() + 3ms;
    switch (it->fault) {
      case Fault::kLate:
        at = Steady::now() + late_;
        break;
      case Fault::kGarbled:
        answer.back() = static_cast<char>(answer.back() ^ 0x5A);
        break;
      case Fault::kNoise:
        answer = std::string("\x55\xAA\x00\xFF\x13\x37\x42", 7);
        break;
      case Fault::kLying:
        answer = Lie(unit, address, count, answer);
        break;
    }
    due.emplace(at, answer);
    std::lock_guard lock(mu_);
    own_.emplace_back(true, request);
    own_.emplace_back(false, answer);
  }

  void NotePeer(std::chrono::milliseconds took) {
    std::lock_guard lock(mu_);
    peerSlowest_ = std::max(peerSlowest_, took);
  }

  // Every other read of a lying station the right `answer`; otherwise a lie.
  std::string Lie(int unit, int address, int count, std::string answer) {
    const int turn = lies_++;
    if (turn % 2 == 0) return answer;
    std::string registers;
    for (int i = 0; i < count; ++i) {
      const std::uint16_t v = standard::ValueAt(unit, address + i);
      registers += standard::Byte(v >> 8) + standard::Byte(v);
    }
    switch (turn / 2 % 3) {
      case 0:  // one register more than asked, and the count says so
        return standard::Frame(Mode::kRtu, unit,
                               standard::Byte(0x03) + standard::Byte(2 * count + 2) + registers +
                                   standard::Byte(0) + standard::Byte(0));
      case 1:  // the registers as input registers
        return standard::Frame(Mode::kRtu, unit,
                               standard::Byte(0x04) + standard::Byte(2 * count) + registers);
      default:  // the right registers under another unit's address
        return standard::Frame(Mode::kRtu, unit + 100,
                               standard::Byte(0x03) + standard::Byte(2 * count) + registers);
    }
  }

  const std::vector<OwnStation> stations_;
  const std::chrono::milliseconds late_;
  tarveloquin::testing::PtyPair source_;
  tarveloquin::testing::PtyPair peer_;
  std::unique_ptr<tarveloquin::testing::PeerProcess> pymodbus_;
  int master_ = -1;
  int pymodbusEnd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<bool, std::string>> own_;  // guarded by mu_
  std::chrono::milliseconds peerSlowest_{0};       // guarded by mu_
  int peerUnanswered_ = 0;                         // guarded by mu_
  int lies_ = 0;                                   // the line's task only
  std::optional<Steady::time_point> peerAskedAt_;  // the line's task only
  std::thread thread_;
};

}  // namespace tarveloquin::protocols::modbus::rs485line
