#include "platform/serial.hpp"

// The kernel's termios2 interface sets any baud rate (BOTHER); glibc's <termios.h> knows only
// the standard ones and clashes with these definitions, so this file uses the ioctls directly.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/wait.hpp"

namespace tarveloquin::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

SerialPort::~SerialPort() { Close(); }

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      waiter_(std::move(other.waiter_)),
      path_(std::move(other.path_)),
      readTimeout_(other.readTimeout_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    waiter_ = std::move(other.waiter_);
    path_ = std::move(other.path_);
    readTimeout_ = other.readTimeout_;
  }
  return *this;
}

void SerialPort::Close() {
  if (fd_ >= 0) {
    ::ioctl(fd_, TIOCNXCL);
    ::close(std::exchange(fd_, -1));
  }
  waiter_.Close();
}

Result<SerialPort> SerialPort::Open(std::string_view path, const SerialSettings& s) {
  std::string p(path);
  if (s.baud <= 0) return base::Failf("baud rate {} is not valid", s.baud);
  if (s.dataBits < 5 || s.dataBits > 8) {
    return base::Failf("{} data bits are not valid (use 5 to 8)", s.dataBits);
  }
  if (s.stopBits != 1 && s.stopBits != 2) {
    return base::Failf("{} stop bits are not valid (use 1 or 2)", s.stopBits);
  }
  int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(base::ErrnoError(p, errno));
  SerialPort port(fd, p);
  if (!::isatty(fd)) return Fail(base::ErrnoError(p, ENOTTY));
  auto waiter = Waiter::Open();
  if (!waiter) return Fail(std::move(waiter.error()));
  port.waiter_ = std::move(*waiter);
  // Exclusive: a second open of the line fails with EBUSY (root excepted, by the kernel's rule).
  if (::ioctl(fd, TIOCEXCL) != 0) return Fail(base::ErrnoError(p, errno));

  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return Fail(base::ErrnoError(p, errno));
  // Raw mode: no line editing, echo, signals or translation of bytes.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD |
                                        (CBAUD << IBSHIFT));
  tio.c_cflag |= CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  switch (s.dataBits) {
    case 5:
      tio.c_cflag |= CS5;
      break;
    case 6:
      tio.c_cflag |= CS6;
      break;
    case 7:
      tio.c_cflag |= CS7;
      break;
    default:
      tio.c_cflag |= CS8;
      break;
  }
  if (s.parity != Parity::kNone) {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
    if (s.parity == Parity::kOdd) tio.c_cflag |= PARODD;
  }
  if (s.stopBits == 2) tio.c_cflag |= CSTOPB;
  tio.c_ispeed = static_cast<speed_t>(s.baud);
  tio.c_ospeed = static_cast<speed_t>(s.baud);
  // VMIN 1 with O_NONBLOCK: an empty line reads as EAGAIN, so poll tells when a byte is there.
  // (VMIN 0 makes every empty read return 0, which looks like a hang-up.)
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return Fail(base::ErrnoError(p, errno));
  // Stale input is dropped; output is not: what an earlier open of the port wrote last (the
  // acknowledge of a reply, just before the port closed) must still reach the device.
  ::ioctl(fd, TCFLSH, TCIFLUSH);
  return port;
}

Result<std::size_t> SerialPort::Read(std::span<std::uint8_t> buf) {
  // No context reaches this form: the read time-out bounds it.
  return Read(base::Context(), buf, std::chrono::steady_clock::now() + readTimeout_);
}

Result<std::size_t> SerialPort::Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                     base::SteadyTime deadline) {
  if (fd_ < 0) return Fail(base::ErrnoError(path_, EBADF));
  if (buf.empty()) return 0;
  for (;;) {
    // Wait first: a reply is seldom there the moment it is asked for, and a read that finds
    // nothing costs a system call. At the deadline the read below still takes what is there.
    const WaitResult waited = waiter_.Wait(ctx, fd_, POLLIN, deadline);
    if (waited.end == WaitEnd::kStopped) return Fail(StoppedError(ctx));
    if (waited.end == WaitEnd::kFailed) return Fail(base::ErrnoError(path_, waited.errnum));
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or EIO: the other side of a pseudo terminal hung up.
    const bool hungUp = n == 0 || errno == EIO;
    if (!hungUp && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(base::ErrnoError(path_, errno));
    }
    if (waited.end == WaitEnd::kDeadline) return 0;
    if (hungUp || (waited.revents & (POLLHUP | POLLERR)) != 0) {
      // A hung-up line reports POLLHUP at once and for good: waiting on it would spin, so the
      // read waits for the deadline or the stop alone, as on a line where nobody talks.
      const WaitResult rest = waiter_.Wait(ctx, -1, POLLIN, deadline);
      if (rest.end == WaitEnd::kStopped) return Fail(StoppedError(ctx));
      return 0;
    }
  }
}

Status SerialPort::Write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Fail(base::ErrnoError(path_, EBADF));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(base::ErrnoError(path_, errno));
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error(path_ + ": write timed out", &base::kTimeout));
    const WaitResult waited = waiter_.Wait(base::Context(), fd_, POLLOUT, deadline);
    if (waited.end == WaitEnd::kFailed) return Fail(base::ErrnoError(path_, waited.errnum));
  }
  return {};
}

Status SerialPort::ResetInputBuffer() {
  if (fd_ < 0) return Fail(base::ErrnoError(path_, EBADF));
  if (::ioctl(fd_, TCFLSH, TCIFLUSH) != 0) return Fail(base::ErrnoError(path_, errno));
  return {};
}

Result<std::size_t> SerialPort::InputPending() const {
  if (fd_ < 0) return Fail(base::ErrnoError(path_, EBADF));
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return Fail(base::ErrnoError(path_, errno));
  return static_cast<std::size_t>(n);
}

namespace {

// True for an on-board 8250/16550 port that the driver registered but no UART answers at (the
// kernel registers ttyS0 to ttyS31 whether or not they exist): its I/O port reads back as 0.
bool PhantomUart(const std::filesystem::path& sys) {
  std::error_code ec;
  auto driver = std::filesystem::read_symlink(sys / "device" / "driver", ec);
  if (ec || driver.filename() != "serial8250") return false;
  FILE* f = ::fopen((sys / "type").c_str(), "r");
  if (f == nullptr) return false;
  int type = -1;
  bool ok = ::fscanf(f, "%d", &type) == 1;
  ::fclose(f);
  return ok && type == 0;  // PORT_UNKNOWN
}

}  // namespace

Result<std::vector<std::string>> ListSerialPorts() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it("/sys/class/tty", ec);
  if (ec) return Fail(Error("list serial ports: " + ec.message()));
  std::vector<std::string> out;
  for (const auto& entry : it) {
    const fs::path& sys = entry.path();
    // Consoles, virtual terminals and pseudo terminals have no backing device driver.
    if (!fs::exists(sys / "device" / "driver", ec)) continue;
    if (PhantomUart(sys)) continue;
    out.push_back("/dev/" + sys.filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarveloquin::platform
