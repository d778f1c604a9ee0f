// Inside src/platform only: one open WebSocket on Beast, shared by the server's sessions
// (http_websocket.cpp) and the client (websocket_client.cpp). The socket work runs on one
// io_context's task; Read, the writes, the read deadline and Close post their operation there and
// the calling task waits for its end. One read and one write may be outstanding at once (Beast
// allows that, and answers pings itself between a message's frames); writes from several tasks
// take turns.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "platform/websocket.hpp"

namespace tarveloquin::platform::wsbeast {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <typename Next>
class BeastWebSocket : public WebSocket {
 public:
  // Without permessage-deflate: neither side offers or takes compression.
  using Stream = websocket::stream<Next, false>;

  // `args` build the WebSocket stream (the layer below it). `io` runs its operations.
  template <typename... Args>
  BeastWebSocket(net::io_context& io, base::Duration writeTimeout, Args&&... args)
      : io_(io), ws_(std::forward<Args>(args)...), writeTimeout_(writeTimeout), readTimer_(io) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      Control(kind, std::string_view(payload.data(), payload.size()));
    });
  }

  Stream& Ws() { return ws_; }

  base::Result<WebSocketMessage> Read() override {
    if (closed_.load()) return base::Fail(Closed());
    bool binary = false;
    auto ec = Await([this, &binary](auto done) {
      ws_.async_read(buffer_, [this, &binary, done](beast::error_code e, std::size_t) {
        binary = !ws_.got_text();
        done(e);
      });
    });
    if (ec) {
      closed_.store(true);
      net::post(io_, [this] { CloseSocket(); });
      if (readTimedOut_.load()) {
        return base::Fail(base::Error("websocket: read timed out", &base::kTimeout));
      }
      return base::Fail(base::Error("websocket: " + ec.message(), &base::kLostConnection));
    }
    WebSocketMessage message{binary, beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    return message;
  }

  base::Status WriteText(std::string_view text) override { return Send(text, Kind::kText); }
  base::Status WriteBinary(std::string_view data) override { return Send(data, Kind::kBinary); }
  base::Status Ping() override { return Send({}, Kind::kPing); }
  base::Status WriteClose(int code, std::string_view reason) override {
    auto st = Send(reason.substr(0, 123), Kind::kClose, static_cast<std::uint16_t>(code));
    Close();
    return st;
  }

  void OnPong(std::function<void()> handler) override {
    std::lock_guard lock(hooksMu_);
    onPong_ = std::move(handler);
  }

  void OnPing(std::function<void(std::string_view)> handler) override {
    std::lock_guard lock(hooksMu_);
    onPing_ = std::move(handler);
  }

  void SetReadDeadline(std::optional<base::SteadyTime> deadline) override {
    net::post(io_, [this, deadline] {
      if (!deadline) {
        readTimer_.cancel();
        return;
      }
      readTimer_.expires_at(*deadline);
      readTimer_.async_wait([this](beast::error_code ec) {
        if (ec) return;  // moved or cancelled
        readTimedOut_.store(true);
        CloseSocket();
      });
    });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    net::post(io_, [this] { CloseSocket(); });
  }

  // On the io_context's task, before it stops: no timer of this connection may keep it going.
  void StopTimers() { readTimer_.cancel(); }

 protected:
  // Closes the socket under the stream; on the io_context's task.
  virtual void CloseSocket() = 0;

  // Posts `start` to the io_context's task and waits until it calls the completion it is given.
  template <typename Start>
  beast::error_code Await(Start start) {
    auto op = std::make_shared<Op>();
    net::post(io_, [this, op, start = std::move(start)]() mutable {
      start([this, op](beast::error_code ec) {
        std::lock_guard lock(mu_);
        op->ec = ec;
        op->done = true;
        cv_.notify_all();
      });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return op->done; });
    return op->ec;
  }

  net::io_context& io_;

 private:
  enum class Kind { kText, kBinary, kPing, kClose };
  static constexpr base::Duration kCloseWait = std::chrono::milliseconds(250);
  struct Op {
    bool done = false;
    beast::error_code ec;
  };

  static base::Error Closed() {
    return base::Error("websocket: the connection is closed", &base::kLostConnection);
  }

  // On the io_context's task, for every control frame a read meets.
  void Control(websocket::frame_type kind, std::string_view payload) {
    std::function<void(std::string_view)> ping;
    std::function<void()> pong;
    {
      std::lock_guard lock(hooksMu_);
      if (kind == websocket::frame_type::ping) ping = onPing_;
      if (kind == websocket::frame_type::pong) pong = onPong_;
    }
    if (ping) ping(payload);
    if (pong) pong();
  }

  base::Status Send(std::string_view data, Kind kind, std::uint16_t code = 1000) {
    std::lock_guard turn(writeMu_);  // one write at a time, whoever calls
    if (closed_.load()) return base::Fail(Closed());
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    auto ec = Await([this, data, kind, code, timedOut](auto done) {
      auto timer = std::make_shared<net::steady_timer>(io_);
      auto finished = std::make_shared<bool>(false);
      // A close waits for the peer's answering close (the closing handshake), but not for long: a
      // peer that never answers must not hold the connection for the write time-out.
      const base::Duration limit =
          kind == Kind::kClose &&
                  (writeTimeout_ <= base::Duration::zero() || writeTimeout_ > kCloseWait)
              ? kCloseWait
              : writeTimeout_;
      if (limit > base::Duration::zero()) {
        timer->expires_after(limit);
        timer->async_wait([this, finished, timedOut](beast::error_code e) {
          if (e || *finished) return;
          timedOut->store(true);
          CloseSocket();
        });
      }
      auto complete = [timer, finished, done](beast::error_code e) {
        *finished = true;
        timer->cancel();
        done(e);
      };
      if (kind == Kind::kPing) {
        ws_.async_ping({}, complete);
      } else if (kind == Kind::kClose) {
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                                beast::string_view(data.data(), data.size())),
                        complete);
      } else {
        ws_.text(kind == Kind::kText);
        ws_.async_write(net::buffer(data.data(), data.size()),
                        [complete](beast::error_code e, std::size_t) { complete(e); });
      }
    });
    if (timedOut->load()) {
      closed_.store(true);
      return base::Fail(base::Error("websocket: write timed out", &base::kTimeout));
    }
    if (ec) {
      closed_.store(true);
      net::post(io_, [this] { CloseSocket(); });
      return base::Fail(base::Error("websocket: " + ec.message(), &base::kLostConnection));
    }
    return {};
  }

  Stream ws_;
  const base::Duration writeTimeout_;
  net::steady_timer readTimer_;  // touched on the io_context's task only
  beast::flat_buffer buffer_;    // the message being read; touched by the reader between reads
  std::atomic<bool> closed_{false};
  std::atomic<bool> readTimedOut_{false};
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex hooksMu_;
  std::function<void()> onPong_;                  // guarded by hooksMu_
  std::function<void(std::string_view)> onPing_;  // guarded by hooksMu_
};

}  // namespace tarveloquin::platform::wsbeast
