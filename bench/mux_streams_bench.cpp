// The hub tunnel's stream multiplexer, server side: bytes written on 1 and on 64 streams at once
// and read by a bare client over a socket pair, against plain copying over the same kind of pair
// measured in the same run. Reports bytes per second for each.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mux.hpp"

namespace tv = tarveloquin;
using tv::platform::MuxFrameType;

namespace {

constexpr std::size_t kBenchBytes = 64 * 1024 * 1024;  // per iteration, over all streams
constexpr std::size_t kBenchChunk = 64 * 1024;

bool WriteAllFd(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The session's connection: one end of the pair, blocking. Ends by a shutdown of the socket.
class FdConn final : public tv::platform::ByteConn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  tv::base::Result<std::size_t> Read(const tv::base::Context&, std::span<std::uint8_t> buf,
                                     tv::base::SteadyTime) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      return tv::base::Fail(tv::base::Error("EOF", &tv::platform::kConnectionClosed));
    }
  }
  tv::base::Status Write(const tv::base::Context&, std::span<const std::uint8_t> data,
                         tv::base::SteadyTime) override {
    if (!WriteAllFd(fd_, data.data(), data.size())) return tv::base::Fail("write failed");
    return {};
  }
  void Close() override {}

 private:
  int fd_;
};

// A bare client: opens streams, discards what arrives and returns credit at half the window.
class BareClient {
 public:
  explicit BareClient(int fd) : fd_(fd) {}
  ~BareClient() {
    if (reader_.joinable()) reader_.join();
  }
  void Open(std::uint32_t id) {
    auto h = tv::platform::EncodeMuxHeader(MuxFrameType::kWindowUpdate, tv::platform::kMuxFlagSyn,
                                           id, 0);
    WriteAllFd(fd_, h.data(), h.size());
  }
  void Start() {
    reader_ = std::thread([this] { Loop(); });
  }
  std::atomic<std::size_t> received{0};

 private:
  void Loop() {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t have = 0;
    std::uint64_t skip = 0;
    std::uint32_t skipId = 0;
    std::unordered_map<std::uint32_t, std::uint32_t> consumed;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data() + have, buf.size() - have);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      for (;;) {
        if (skip > 0) {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip, have - at));
          at += take;
          skip -= take;
          received += take;
          auto& c = consumed[skipId];
          c += static_cast<std::uint32_t>(take);
          if (c >= 131072) {
            auto h = tv::platform::EncodeMuxHeader(MuxFrameType::kWindowUpdate, 0, skipId, c);
            WriteAllFd(fd_, h.data(), h.size());
            c = 0;
          }
          if (skip > 0) break;
        }
        if (have - at < tv::platform::kMuxHeaderSize) break;
        auto h =
            tv::platform::DecodeMuxHeader(std::span(buf).subspan(at, tv::platform::kMuxHeaderSize));
        if (!h) return;
        at += tv::platform::kMuxHeaderSize;
        if (h->Type() == MuxFrameType::kData) {
          skip = h->length;
          skipId = h->streamId;
        }
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }

  int fd_;
  std::thread reader_;
};

void BM_PlainCopy(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::vector<std::uint8_t> chunk(kBenchChunk, 0x5a);
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t done = 0; done < kBenchBytes; done += chunk.size()) {
        WriteAllFd(sv[0], chunk.data(), chunk.size());
      }
    });
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::size_t got = 0; got < kBenchBytes;) {
      ssize_t n = ::read(sv[1], buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBenchBytes));
  ::close(sv[0]);
  ::close(sv[1]);
}

void BM_MuxStreams(benchmark::State& state) {
  const auto streams = static_cast<std::uint32_t>(state.range(0));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  tv::platform::MuxSettings settings;
  settings.enableKeepAlive = false;
  auto session = tv::platform::MuxSession::Server(std::make_unique<FdConn>(sv[1]), settings);
  if (!session) {
    state.SkipWithError("session");
    return;
  }
  BareClient client(sv[0]);
  std::vector<std::unique_ptr<tv::platform::MuxStream>> open;
  for (std::uint32_t i = 0; i < streams; ++i) {
    client.Open(2 * i + 1);
    auto st = (*session)->Accept(tv::base::Context());
    if (!st) {
      state.SkipWithError("accept");
      return;
    }
    open.push_back(std::move(*st));
  }
  client.Start();
  std::vector<std::uint8_t> chunk(kBenchChunk, 0x5a);
  const std::size_t perStream = kBenchBytes / streams;
  std::size_t target = 0;
  for (auto _ : state) {
    target += perStream * streams;
    std::vector<std::thread> writers;
    for (auto& st : open) {
      writers.emplace_back([&, s = st.get()] {
        for (std::size_t done = 0; done < perStream; done += chunk.size()) {
          (void)s->Write(tv::base::Context(),
                         std::span(chunk).first(std::min(chunk.size(), perStream - done)),
                         tv::platform::kNoWaitDeadline);
        }
      });
    }
    for (auto& w : writers) w.join();
    while (client.received.load() < target) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * perStream * streams));
  ::shutdown(sv[0], SHUT_RDWR);
  ::shutdown(sv[1], SHUT_RDWR);
  open.clear();
  session->reset();
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MuxStreams)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
