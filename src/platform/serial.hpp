// Serial ports on termios: open by path with the line settings, read with a time-out, flush
// pending input, and list the machine's ports. A port is opened exclusively (TIOCEXCL), so two
// owners never share one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/wait.hpp"

namespace tarveloquin::platform {

enum class Parity : std::uint8_t { kNone, kOdd, kEven };

struct SerialSettings {
  int baud = 9600;
  int dataBits = 8;  // 5 to 8
  Parity parity = Parity::kNone;
  int stopBits = 1;  // 1 or 2
};

// One open serial port, used by one task at a time. Close may be called twice.
class SerialPort {
 public:
  SerialPort() = default;  // closed
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens `path` ("/dev/ttyUSB0", a pseudo terminal) in raw mode with the settings. Any baud
  // rate the driver takes is accepted, not only the standard ones.
  static base::Result<SerialPort> Open(std::string_view path, const SerialSettings& settings);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // How long Read waits for the first byte; zero returns at once.
  void SetReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
  // Reads what has arrived, waiting up to the read time-out; 0 when nothing came in time.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Reads what has arrived, waiting on the descriptor until a byte is there, `deadline` passes
  // (0 is returned) or ctx stops (kStopped: the context's error). A read returns as soon as a
  // byte is there; nothing sleeps. A line whose other side hung up (a pseudo terminal whose
  // peer closed) reads as a silent line until the deadline.
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                 base::SteadyTime deadline);
  // Writes all of `data`, waiting up to `timeout` for the driver to take it.
  base::Status Write(std::span<const std::uint8_t> data,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Discards bytes received but not yet read.
  base::Status ResetInputBuffer();
  // The number of bytes received but not yet read.
  base::Result<std::size_t> InputPending() const;

  void Close();

 private:
  SerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  Waiter waiter_;  // wakes a read when its context stops
  std::string path_;
  std::chrono::milliseconds readTimeout_{0};
};

// The machine's serial ports as device paths, sorted: every tty under /sys/class/tty that is
// backed by a device driver (USB adapters, on-board UARTs that are present), but no consoles,
// virtual terminals or pseudo terminals.
base::Result<std::vector<std::string>> ListSerialPorts();

}  // namespace tarveloquin::platform
