#include "screen/helper.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/websocket_client.hpp"

namespace tarveloquin::screen {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kHandshakeTimeout = 10s;
constexpr base::Duration kHelperWriteTimeout = 20s;
constexpr base::Duration kAckWait = 3s;
constexpr base::Duration kRepeatUnchanged = 5s;
constexpr std::size_t kHelperReadLimit = 65536;

// What the reader task and the frame loop share.
struct Shared {
  std::mutex mu;
  bool active = false;                   // a viewer watches
  std::optional<base::Instant> pending;  // when the unacknowledged frame went
};

}  // namespace

std::string HelperUrl(std::string_view api) {
  while (api.ends_with('/')) api.remove_suffix(1);
  if (api.starts_with("http")) api.remove_prefix(4);
  return "ws" + std::string(api) + "/api/screen/helper";
}

void Helper::Run(const base::Context& ctx) {
  if (!logf) logf = [](std::string_view) {};
  if (interval <= base::Duration::zero()) interval = 200ms;
  if (retry <= base::Duration::zero()) retry = 5s;
  base::Clock& c = clock != nullptr ? *clock : base::SystemClock();
  while (!ctx.Done()) {
    auto st = Session(ctx);
    if (!st && !ctx.Done()) logf("screen helper: " + st.error().Message() + "; trying again");
    c.Sleep(ctx, retry);
  }
}

base::Status Helper::Session(const base::Context& ctx) {
  if (!logf) logf = [](std::string_view) {};
  if (interval <= base::Duration::zero()) interval = 200ms;
  base::Clock& c = clock != nullptr ? *clock : base::SystemClock();

  platform::WebSocketDialOptions dial;
  dial.handshakeTimeout = kHandshakeTimeout;
  dial.readLimit = kHelperReadLimit;
  dial.writeTimeout = kHelperWriteTimeout;
  if (!key.empty()) dial.headers.emplace_back(std::string(kHelperKeyHeader), key);
  auto conn = platform::DialWebSocket(ctx, url, dial);
  if (!conn) {
    return base::Failf("the gateway's service is not reachable at {}: {}", url,
                       conn.error().Message());
  }
  platform::WebSocket& ws = **conn;

  Message hello{.t = std::string(kHello), .os = os, .user = user};
  std::optional<std::string> openError;
  Desktop desktop;
  if (auto d = open ? open() : base::Result<Desktop>(base::Fail("no desktop to open")); !d) {
    openError = d.error().Message();
  } else {
    desktop = std::move(*d);
    if (auto p = desktop.capturer->Capture(); !p) {
      openError = p.error().Message();
    } else {
      hello.w = p->width;
      hello.h = p->height;
    }
  }
  if (openError) hello.why = *openError;

  // The connection serialises its writes itself; one writer (this loop) remains after the hello.
  auto closeAll = [&] {
    if (desktop.capturer) desktop.capturer->Close();
    ws.Close();
  };
  if (auto st = ws.WriteText(EncodeMessage(hello)); !st) {
    closeAll();
    return st;
  }
  logf("screen helper: connected to the gateway's service");

  Shared shared;
  base::Signal readerEnded;
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    for (;;) {
      auto m = ws.Read();
      if (!m) break;
      if (m->binary) continue;
      auto msg = ParseMessage(m->data);
      if (!msg) continue;
      if (msg->t == kStop) {
        std::lock_guard lock(shared.mu);
        shared.active = false;
      } else if (msg->t == kStart) {
        std::lock_guard lock(shared.mu);
        shared.active = true;
        shared.pending.reset();
      } else if (msg->t == kAck) {
        std::lock_guard lock(shared.mu);
        shared.pending.reset();
      } else if (!openError && desktop.injector) {
        Apply(*desktop.injector, *msg);
      }
    }
    ended = true;
    readerEnded.Notify();
  });

  std::uint64_t lastPrint = 0;
  std::optional<base::Instant> lastSent;
  base::Status result;
  for (;;) {
    auto wake = c.Sleep(ctx, interval, &readerEnded);
    if (ctx.Done()) break;
    if (wake == base::Wake::kSignalled || ended) {
      result = base::Fail("the connection to the gateway's service ended");
      break;
    }
    bool go = false;
    {
      std::lock_guard lock(shared.mu);
      auto now = c.Steady();
      go = shared.active && !openError && (!shared.pending || now - *shared.pending > kAckWait);
      if (!shared.active) lastPrint = 0;
    }
    if (!go) continue;
    auto picture = desktop.capturer->Capture();
    if (!picture) continue;
    auto print = Fingerprint(*picture);
    auto now = c.Steady();
    if (print == lastPrint && lastSent && now - *lastSent < kRepeatUnchanged) continue;
    auto frame = EncodeFrame(*picture);
    if (!frame || frame->size() > kMaxFrameBytes) continue;
    if (auto st = ws.WriteBinary(*frame); !st) {
      result = st;
      break;
    }
    lastSent = now;
    lastPrint = print;
    std::lock_guard lock(shared.mu);
    shared.pending = now;
  }
  closeAll();
  reader.join();
  return result;
}

}  // namespace tarveloquin::screen
