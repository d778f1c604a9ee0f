// Requests per second of two serial drivers, each against an RTU station on a socat pair of pseudo
// terminals, beside a bare client loop of the same requests on a pair of the same kind in the same
// run:
//
// - "modbus-rtu": the Modbus source, 1000 holding-register tags at 1 ms that it merges into 100
//   block reads of 10 registers;
// - "yaskawa-memobus" in RTU framing: a word driver on the generic poller, 1000 MW tags at 1 ms,
//   one read of one register each (function 03, the same frame as Modbus RTU's).
// A round of many reads, as a loaded device's is, keeps what a round costs once (the wait for the
// next due tag, the pool's wake-up) from hiding what each request costs.
//
// Both drivers are built by the driver registry as a run builds them. Their tags are due again
// before a round ends, so every round reads. The bare loop opens its end of the pair with plain
// termios, writes the request, reads the reply, checks its CRC and goes on with the next request
// at once. The station is written here from the Modbus standard (function 03, CRC-16/MODBUS) and
// answers on a task of its own. The bare loop and the driver take turns in five slices of the
// measurement, each slice on a pair of its own, and each rate is the mean of its slices.
//
// Besides the ratio of the whole run, each driver's rate within its rounds (the requests of a
// round over the round's duration, which leaves out the schedule's wait between rounds) and its
// mean round trip are shown. Modbus RTU keeps 3.5 characters of silence before each request,
// which a pseudo terminal's round trip of about 0.1 ms cannot hide: a second bare loop keeps the
// standard's silence too, so that the poller is also compared with a client that obeys it.
//
//   serial_poll_bench [seconds per measurement, default 5] [modbus|memobus: that one only]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "project/project.hpp"
#include "sources/driver.hpp"
#include "sources/registry.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::bench {
namespace {

using Seconds = std::chrono::duration<double>;
using Steady = std::chrono::steady_clock;
using Frame = std::vector<std::uint8_t>;

constexpr std::uint8_t kStation = 1;
constexpr int kTags = 1000;
constexpr std::int64_t kBaud = 115200;

// CRC-16/MODBUS: polynomial 0x8005 reflected (0xA001), initial value 0xFFFF, sent low byte first.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                           : static_cast<std::uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}();

std::uint16_t Crc(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
  }
  return crc;
}

void AppendCrc(Frame& frame) {
  const std::uint16_t crc = Crc(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool CrcHolds(const std::uint8_t* frame, std::size_t size) {
  if (size < 4) return false;
  const std::uint16_t crc = Crc(frame, size - 2);
  return frame[size - 2] == (crc & 0xFF) && frame[size - 1] == (crc >> 8);
}

// Read Holding Registers: station, 03, first register, quantity, CRC.
Frame ReadRequest(int first, int count) {
  Frame f{kStation,
          0x03,
          static_cast<std::uint8_t>(first >> 8),
          static_cast<std::uint8_t>(first & 0xFF),
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count & 0xFF)};
  AppendCrc(f);
  return f;
}

// What the station holds in register `address`.
std::uint16_t RegisterValue(int address) { return static_cast<std::uint16_t>(1000 + address); }

// One end of a pair opened with plain termios: raw, 8N1, reads block until a byte is there.
int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetspeed(&tio, B115200);
  ::tcsetattr(fd, TCSANOW, &tio);
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}

bool WriteAll(int fd, const Frame& frame) {
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A station answering Read Holding Registers (03) for its address and any register, on a task of
// its own. A request is 8 bytes; bytes that do not start one with a good CRC are passed over one
// at a time, as a station looking for its next frame does.
class RtuStation {
 public:
  explicit RtuStation(const std::string& path) : fd_(OpenRaw(path)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::exit(1);
    }
    task_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~RtuStation() {
    task_.request_stop();
    (void)!::write(wake_[1], "x", 1);
    task_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(fd_);
  }
  RtuStation(const RtuStation&) = delete;
  RtuStation& operator=(const RtuStation&) = delete;

 private:
  void Serve(const std::stop_token& stop) {
    Frame in;
    std::array<std::uint8_t, 512> chunk{};
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) {
        // The other end hung up: nobody will ask any more.
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
        continue;
      }
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      in.insert(in.end(), chunk.begin(), chunk.begin() + n);
      std::size_t at = 0;
      while (in.size() - at >= 8) {
        const std::uint8_t* f = in.data() + at;
        if (f[0] != kStation || f[1] != 0x03 || !CrcHolds(f, 8)) {
          ++at;
          continue;
        }
        Answer((f[2] << 8) | f[3], (f[4] << 8) | f[5]);
        at += 8;
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  void Answer(int first, int count) {
    Frame reply{kStation, 0x03};
    if (count < 1 || count > 125 || first + count > 0x10000) {
      reply[1] = 0x83;
      reply.push_back(0x03);  // illegal data value
    } else {
      reply.push_back(static_cast<std::uint8_t>(2 * count));
      for (int a = first; a < first + count; ++a) {
        const std::uint16_t v = RegisterValue(a);
        reply.push_back(static_cast<std::uint8_t>(v >> 8));
        reply.push_back(static_cast<std::uint8_t>(v & 0xFF));
      }
    }
    AppendCrc(reply);
    if (!WriteAll(fd_, reply)) std::fprintf(stderr, "station: write failed\n");
  }

  int fd_;
  int wake_[2] = {-1, -1};
  std::jthread task_;
};

// A socat pair with the station on its B end; the client takes the A end.
struct Line {
  testing::TempDir dir;
  testing::PtyPair pair{dir.Path()};
  std::unique_ptr<RtuStation> station;

  Line() {
    if (!pair.Ready()) {
      std::fprintf(stderr, "socat made no pair of pseudo terminals\n");
      std::exit(1);
    }
    station = std::make_unique<RtuStation>(pair.B());
  }
  ~Line() { station.reset(); }  // before socat goes
};

// Reads `size` bytes into `out`, waiting at most 2 s for each.
bool ReadFull(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 2000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The requests back to back for `length` on a pair of its own, each after the line has been quiet
// for `gap` since the last reply; requests per second.
double BareLoop(const std::vector<Frame>& requests, Seconds length,
                std::chrono::microseconds gap = {}) {
  Line line;
  const int fd = OpenRaw(line.pair.A());
  std::array<std::uint8_t, 256> reply{};
  Steady::time_point quietFrom{};
  auto run = [&](Seconds span) {
    std::uint64_t done = 0;
    const auto start = Steady::now();
    Seconds took{};
    while (took < span) {
      for (const Frame& request : requests) {
        if (gap.count() > 0) std::this_thread::sleep_until(quietFrom + gap);
        const std::size_t size = 5 + 2 * static_cast<std::size_t>(request[5]);
        if (!WriteAll(fd, request) || !ReadFull(fd, reply.data(), size)) {
          std::fprintf(stderr, "bare loop: no reply\n");
          std::exit(1);
        }
        if (reply[0] != kStation || reply[1] != 0x03 || reply[2] != 2 * request[5] ||
            !CrcHolds(reply.data(), size)) {
          std::fprintf(stderr, "bare loop: a reply that does not check\n");
          std::exit(1);
        }
        ++done;
        quietFrom = Steady::now();
      }
      took = Steady::now() - start;
    }
    return static_cast<double>(done) / took.count();
  };
  (void)run(Seconds(0.1));  // the station's task and socat awake
  const double rate = run(length);
  ::close(fd);
  return rate;
}

struct DriverRate {
  double requests = 0;  // requests per second, counted from the first good value on
  double inRounds = 0;  // requests per second of the time spent inside rounds
  double rttMs = 0;     // the driver's mean round trip
  std::uint64_t failed = 0;
  std::uint64_t good = 0;  // good values in the measured span
};

// The one driver the registry builds for `project`, started on a pair of its own; its requests per
// second over `length`, from its first good value on (the port's open and the first round are not
// counted). `perRound`: the requests of one round.
DriverRate RunDriver(project::Project project, std::size_t perRound, Seconds length) {
  Line line;
  project.devices.at(0).serialPort = line.pair.A();
  sources::Deps deps;
  sources::FileRunServices(deps.services);
  auto built = sources::BuildAll(project, deps);
  if (!built || built->size() != 1) {
    std::fprintf(stderr, "the registry built no driver: %s\n",
                 built ? "none" : built.error().Message().c_str());
    std::exit(1);
  }
  sources::Driver& driver = *built->front().driver;
  std::atomic<std::uint64_t> good{0};
  driver.Start({}, [&good](tags::Value v) {
    if (v.quality == tags::kGood) good.fetch_add(1, std::memory_order_relaxed);
  });
  if (!testing::WaitUntil([&] { return good.load() > 0; })) {
    const auto st = driver.Status().at(0);
    std::fprintf(stderr, "%s read nothing: %s\n", project.devices[0].protocol.c_str(),
                 st.lastError.c_str());
    std::exit(1);
  }
  const device::Status before = driver.Status().at(0);
  const std::uint64_t good0 = good.load();
  const auto start = Steady::now();
  // The status keeps the last round's duration: sampled through the span.
  double cycleSum = 0;
  int cycleSamples = 0;
  while (Steady::now() - start < length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
    const double ms = driver.Status().at(0).cycleMs;
    if (ms > 0) {
      cycleSum += ms;
      ++cycleSamples;
    }
  }
  const device::Status after = driver.Status().at(0);
  const Seconds took = Steady::now() - start;
  const std::uint64_t good1 = good.load();
  driver.Close();
  DriverRate rate;
  rate.requests = static_cast<double>(after.requests - before.requests) / took.count();
  if (cycleSamples > 0) {
    rate.inRounds = static_cast<double>(perRound) / (cycleSum / cycleSamples / 1000.0);
  }
  rate.rttMs = after.avgRttMs;
  rate.failed = after.errors - before.errors + after.timeouts - before.timeouts;
  rate.good = good1 - good0;
  return rate;
}

project::Device SerialDevice(std::string protocol) {
  project::Device d;
  d.id = "bench";
  d.name = "bench";
  d.enabled = true;
  d.protocol = std::move(protocol);
  d.baud = kBaud;
  d.dataBits = 8;
  d.stopBits = 1;
  d.parity = "none";
  d.unitId = kStation;
  d.limits = project::kDefaultDeviceLimits;
  d.limits.timeoutMs = 2000;
  d.limits.retries = 0;
  d.limits.minRequestIntervalMs = 0;
  d.limits.maxRequestsPerSecond = 0;
  d.limits.reconnectIntervalMs = 100;
  return d;
}

project::Tag BenchTag(int address) {
  project::Tag t;
  t.tagId = "t" + std::to_string(address);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = "bench";
  t.dataType = "uint16";
  t.pollIntervalMs = 1;
  return t;
}

struct Case {
  std::string name;
  project::Project project;
  std::vector<Frame> requests;  // the driver's round, as the bare loop sends it
  // The silence the protocol's standard asks before each request, when the driver keeps one: a
  // second bare loop keeps it too.
  std::chrono::microseconds gap{};
};

Case ModbusCase() {
  constexpr int kBlock = 10;
  Case c{
      .name = "modbus-rtu (1000 tags, 100 reads of 10 registers)", .project = {}, .requests = {}};
  project::Device d = SerialDevice("modbus-rtu");
  d.limits.maxBlockSize = kBlock;
  c.project.devices.push_back(d);
  for (int a = 0; a < kTags; ++a) {
    project::Tag t = BenchTag(a);
    t.source.registerType = "holding";
    t.source.address = a;
    t.source.quantity = 1;
    c.project.tags.push_back(t);
  }
  for (int first = 0; first < kTags; first += kBlock) {
    c.requests.push_back(ReadRequest(first, kBlock));
  }
  // Modbus RTU frames are apart by 3.5 characters of silence, 1.75 ms above 19200 baud.
  c.gap = std::chrono::microseconds(1750);
  return c;
}

Case MemobusCase() {
  Case c{.name = "yaskawa-memobus RTU (1000 tags, 1000 reads of 1 register)",
         .project = {},
         .requests = {}};
  c.project.devices.push_back(SerialDevice("yaskawa-memobus"));
  for (int a = 0; a < kTags; ++a) {
    project::Tag t = BenchTag(a);
    char path[16];
    std::snprintf(path, sizeof path, "MW%05d", a);
    t.source.path = path;
    c.project.tags.push_back(t);
    c.requests.push_back(ReadRequest(a, 1));
  }
  return c;
}

// Slices of the measurement: the bare loop and the driver take turns, so a load that comes and goes
// on the machine falls on both alike.
constexpr int kSlices = 5;

int Main(int argc, char** argv) {
  const Seconds length(argc > 1 ? std::atof(argv[1]) : 5.0);
  const std::string only = argc > 2 ? argv[2] : "";
  if (testing::FindOnPath("socat").empty()) {
    std::fprintf(stderr, "socat is not installed\n");
    return 1;
  }
  for (const Case& c : {ModbusCase(), MemobusCase()}) {
    if (!only.empty() && c.project.devices[0].protocol.find(only) == std::string::npos) continue;
    double bareSum = 0;
    double gapSum = 0;
    double lowest = 1e9;
    double highest = 0;
    DriverRate all;
    for (int slice = 0; slice < kSlices; ++slice) {
      const double bare = BareLoop(c.requests, length / kSlices);
      const DriverRate driver = RunDriver(c.project, c.requests.size(), length / kSlices);
      bareSum += bare;
      if (c.gap.count() > 0) gapSum += BareLoop(c.requests, length / kSlices, c.gap);
      all.requests += driver.requests / kSlices;
      all.inRounds += driver.inRounds / kSlices;
      all.rttMs += driver.rttMs / kSlices;
      lowest = std::min(lowest, driver.requests / bare);
      highest = std::max(highest, driver.requests / bare);
      all.failed += driver.failed;
      all.good += driver.good;
    }
    const double bare = bareSum / kSlices;
    std::printf("%s\n", c.name.c_str());
    std::printf("  bare loop %8.0f requests/s  (%.1f us a request)\n", bare, 1e6 / bare);
    std::printf(
        "  driver    %8.0f requests/s  ratio %.2f  (slices %.2f to %.2f; %llu good values, %llu "
        "failed requests)\n",
        all.requests, all.requests / bare, lowest, highest,
        static_cast<unsigned long long>(all.good), static_cast<unsigned long long>(all.failed));
    std::printf(
        "  within the driver's rounds %.0f requests/s (ratio %.2f); its mean round trip %.1f us\n",
        all.inRounds, all.inRounds / bare, all.rttMs * 1000);
    if (c.gap.count() > 0) {
      const double gapped = gapSum / kSlices;
      std::printf(
          "  bare loop keeping %lld us of silence before each request %.0f requests/s: driver "
          "ratio %.2f, within its rounds %.2f\n",
          static_cast<long long>(c.gap.count()), gapped, all.requests / gapped,
          all.inRounds / gapped);
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace tarveloquin::bench

int main(int argc, char** argv) { return tarveloquin::bench::Main(argc, argv); }
