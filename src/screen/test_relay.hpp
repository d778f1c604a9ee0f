// The tests' relay: a WebSocket server on the loopback address that takes one helper at a time,
// keeps what the helper sends (text messages and binary frames) and sends what the test asks.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_server.hpp"
#include "platform/websocket.hpp"
#include "screen/message.hpp"

namespace tarveloquin::screen {

class TestRelay {
 public:
  TestRelay()
      : server_(platform::HttpServerOptions{},
                [this](const platform::HttpServerRequest& r) { return Serve(r); }) {
    auto listener = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().Message());
    port_ = listener->Port();
    if (auto st = server_.Start(std::move(*listener)); !st) {
      throw std::runtime_error(st.error().Message());
    }
  }
  ~TestRelay() {
    Drop();
    server_.Shutdown(std::chrono::seconds(2));
  }

  std::string Api() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string Url() const { return fmt::format("ws://127.0.0.1:{}/api/screen/helper", port_); }

  // Waits until the helper has sent `n` texts and frames in all.
  bool WaitForReceived(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }
  std::vector<platform::WebSocketMessage> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t Frames() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& m : received_) n += m.binary ? 1 : 0;
    return n;
  }
  std::string KeyHeader() {
    std::lock_guard lock(mu_);
    return key_;
  }
  // Sends a message to the connected helper.
  bool Send(const Message& m) {
    std::lock_guard lock(mu_);
    return ws_ != nullptr && ws_->WriteText(EncodeMessage(m)).has_value();
  }
  // Ends the helper's connection.
  void Drop() {
    std::unique_lock lock(mu_);
    if (ws_ != nullptr) ws_->Close();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ws_ == nullptr; });
  }

 private:
  platform::HttpServerResponse Serve(const platform::HttpServerRequest& r) {
    if (r.target != "/api/screen/helper") return platform::HttpServerResponse{.status = 404};
    auto key = platform::HeaderValue(r.headers, "X-Screen-Helper-Key");
    {
      std::lock_guard lock(mu_);
      key_ = key.value_or("");
    }
    platform::WebSocketOptions options;
    options.readLimit = 9 * 1024 * 1024;
    return platform::UpgradeWebSocket(r, options, [this](platform::WebSocket& ws) {
      {
        std::lock_guard lock(mu_);
        ws_ = &ws;
      }
      for (;;) {
        auto m = ws.Read();
        std::lock_guard lock(mu_);
        if (!m) break;
        received_.push_back(std::move(*m));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ws_ = nullptr;
      cv_.notify_all();
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::WebSocketMessage> received_;  // guarded by mu_
  platform::WebSocket* ws_ = nullptr;                 // guarded by mu_
  std::string key_;                                   // guarded by mu_
  platform::HttpServer server_;
  std::uint16_t port_ = 0;
};

}  // namespace tarveloquin::screen
