// The one HTTP/1.1 client of the API's tests: a request written by hand over a fresh loopback
// connection (so that a test chooses every header, Host included), the whole answer read until
// the server closes, and a deadline on the whole exchange so that a server that never answers
// fails the test instead of holding it. The event stream has a reader of its own, which waits
// with a time-out too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/http_server.hpp"

namespace tarveloquin::api::httptest {

inline constexpr std::chrono::milliseconds kExchangeDeadline = std::chrono::seconds(30);

struct HttpAnswer {
  int status = 0;    // 0: no answer within the deadline
  std::string head;  // the status line and the header lines
  platform::HeaderList headers;
  std::string body;  // a chunked body is joined

  std::optional<std::string> Header(std::string_view name) const;
  base::Json Json() const;    // null when the body is not JSON
  std::string Error() const;  // the member "error", or "<none>"
};

struct HttpCall {
  std::string method = "GET";
  std::string path = "/";
  std::optional<std::string> host;  // absent: 127.0.0.1 and the port
  std::string origin;
  std::string cookie;
  std::string body;
  std::string contentType;
  std::chrono::milliseconds deadline = kExchangeDeadline;
};

// Sends `request` as written and reads the answer until the server closes or the deadline.
HttpAnswer Exchange(std::uint16_t port, std::string_view request,
                    std::chrono::milliseconds deadline = kExchangeDeadline);
// The request of `call` with "Connection: close" and its Content-Length.
std::string RequestText(std::uint16_t port, const HttpCall& call);
inline HttpAnswer Send(std::uint16_t port, const HttpCall& call) {
  return Exchange(port, RequestText(port, call), call.deadline);
}

// One frame of an event stream.
struct EventFrame {
  std::string event;
  std::string data;
  base::Json Json() const;  // the data; null when it is not JSON
};

// A client of the event stream over HTTP/1.0, so that the body arrives as written (not chunked).
class EventStream {
 public:
  explicit EventStream(std::uint16_t port, const std::string& cookie = "");
  ~EventStream() { Close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void Close();
  // The response head once it has arrived; empty when none came within 10 s.
  std::string Head();
  // The next frame; nothing when the stream ends or none comes within `timeout`.
  std::optional<EventFrame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server ended the stream (end of file) within `timeout`.
  bool Ended(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every frame as written: "event: …\ndata: …".
  const std::vector<std::string>& Raw() const { return raw_; }

 private:
  int fd_;
  std::string in_;
  std::size_t used_ = 0;  // body bytes already taken as frames
  std::vector<std::string> raw_;
};

}  // namespace tarveloquin::api::httptest
