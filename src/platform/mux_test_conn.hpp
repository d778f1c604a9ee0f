// A scripted peer of the stream multiplexer for its tests: a byte connection in memory whose
// input the test feeds frame by frame and whose output it reads back as frames.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/byte_conn.hpp"
#include "platform/mux_frame.hpp"

namespace tarveloquin::platform::muxtest {

struct Frame {
  MuxFrameHeader h;
  std::vector<std::uint8_t> payload;
};

inline std::vector<std::uint8_t> FrameBytes(MuxFrameType type, std::uint16_t flags,
                                            std::uint32_t id, std::uint32_t length,
                                            const std::string& payload = {}) {
  auto h = EncodeMuxHeader(type, flags, id, length);
  std::vector<std::uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Both ends of the in-memory connection: the session's (a ByteConn) and the test's.
class Pipe {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::uint8_t> in;    // for the session to read
    bool inEnded = false;           // the session reads EOF once `in` is drained
    std::vector<std::uint8_t> out;  // what the session wrote
    bool closed = false;
    bool failWrites = false;
    bool holdWrites = false;  // writes wait (until released or their context stops)
    bool writeHeld = false;   // a write is waiting
  };

  class Conn final : public ByteConn {
   public:
    explicit Conn(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                   base::SteadyTime) override {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, ctx.Token(), [&] { return !s_->in.empty() || s_->inEnded; });
      if (ctx.Done()) return base::Fail(base::Error("context canceled", &base::kCanceled));
      if (s_->in.empty()) return base::Fail(base::Error("EOF", &kConnectionClosed));
      std::size_t n = std::min(buf.size(), s_->in.size());
      std::copy_n(s_->in.begin(), n, buf.begin());
      s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    }
    base::Status Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                       base::SteadyTime) override {
      std::unique_lock lock(s_->mu);
      if (s_->holdWrites) {
        s_->writeHeld = true;
        s_->cv.notify_all();
        s_->cv.wait(lock, ctx.Token(), [&] { return !s_->holdWrites; });
        s_->writeHeld = false;
        if (ctx.Done()) return base::Fail(base::Error("context canceled", &base::kCanceled));
      }
      if (s_->failWrites) return base::Fail(base::Error("broken pipe", &kConnectionClosed));
      s_->out.insert(s_->out.end(), data.begin(), data.end());
      s_->cv.notify_all();
      return {};
    }
    void Close() override {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  Pipe() : s_(std::make_shared<Shared>()) {}
  std::unique_ptr<ByteConn> Conn() { return std::make_unique<class Conn>(s_); }

  void Feed(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(s_->mu);
    s_->in.insert(s_->in.end(), bytes.begin(), bytes.end());
    s_->cv.notify_all();
  }
  void Send(MuxFrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            const std::string& payload = {}) {
    Feed(FrameBytes(type, flags, id, length, payload));
  }
  void EndInput() {
    std::lock_guard lock(s_->mu);
    s_->inEnded = true;
    s_->cv.notify_all();
  }
  void FailWrites() {
    std::lock_guard lock(s_->mu);
    s_->failWrites = true;
  }
  void HoldWrites(bool hold) {
    std::lock_guard lock(s_->mu);
    s_->holdWrites = hold;
    s_->cv.notify_all();
  }
  bool WaitWriteHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->writeHeld; });
  }
  // Bytes fed and not yet read by the session.
  std::size_t Unread() {
    std::lock_guard lock(s_->mu);
    return s_->in.size();
  }
  bool Closed() {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  // The frames the session wrote so far (a trailing partial frame is left out).
  std::vector<Frame> Written() {
    std::lock_guard lock(s_->mu);
    return Parse(s_->out);
  }

  // Waits until a written frame matches; fails the test after `timeout`.
  bool WaitFrame(const std::function<bool(const Frame&)>& match, Frame* found = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(s_->mu);
    bool ok = s_->cv.wait_for(lock, timeout, [&] {
      for (auto& f : Parse(s_->out)) {
        if (match(f)) {
          if (found != nullptr) *found = f;
          return true;
        }
      }
      return false;
    });
    return ok;
  }
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->closed; });
  }

  static std::vector<Frame> Parse(const std::vector<std::uint8_t>& bytes) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= kMuxHeaderSize) {
      auto h = DecodeMuxHeader(std::span(bytes).subspan(at, kMuxHeaderSize));
      if (!h) {
        ADD_FAILURE() << "the session wrote a bad frame: " << h.error().Message();
        break;
      }
      std::size_t len = h->Type() == MuxFrameType::kData ? h->length : 0;
      if (bytes.size() - at - kMuxHeaderSize < len) break;
      Frame f{*h, {}};
      f.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + kMuxHeaderSize),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + kMuxHeaderSize + len));
      frames.push_back(std::move(f));
      at += kMuxHeaderSize + len;
    }
    return frames;
  }

 private:
  std::shared_ptr<Shared> s_;
};

inline bool IsFrame(const Frame& f, MuxFrameType type, std::uint16_t flags, std::uint32_t id) {
  return f.h.Type() == type && f.h.flags == flags && f.h.streamId == id;
}

}  // namespace tarveloquin::platform::muxtest
