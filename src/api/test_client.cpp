#include "api/test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarveloquin::api::httptest {

namespace {

using Steady = std::chrono::steady_clock;

int MillisLeft(Steady::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string JoinChunks(const std::string& body) {
  std::string joined;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t len = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    joined += body.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return joined;
}

// A connection to 127.0.0.1:`port`; -1 when refused.
int ConnectLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrives within `timeout`; false when the peer closed or the time ran out.
bool ReadArriving(int fd, std::string& in, std::chrono::milliseconds timeout) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  in.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::optional<std::string> HttpAnswer::Header(std::string_view name) const {
  return platform::HeaderValue(headers, name);
}

base::Json HttpAnswer::Json() const {
  auto j = base::ParseJson(body);
  return j ? *j : base::Json();
}

std::string HttpAnswer::Error() const {
  base::Json j = Json();
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return "<none>";
  return j["error"].get<std::string>();
}

HttpAnswer Exchange(std::uint16_t port, std::string_view request,
                    std::chrono::milliseconds deadline) {
  const Steady::time_point until = Steady::now() + deadline;
  HttpAnswer a;
  int fd = ConnectLoopback(port);
  if (fd < 0) return a;
  for (std::size_t sent = 0; sent < request.size();) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, MillisLeft(until)) <= 0) break;
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisLeft(until)) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return a;
  a.status = std::stoi(in.substr(9, 3));
  a.head = in.substr(0, end);
  std::size_t pos = in.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = in.find("\r\n", pos);
    std::string line = in.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  a.body = in.substr(end + 4);
  if (a.Header("Transfer-Encoding") == "chunked") a.body = JoinChunks(a.body);
  return a;
}

std::string RequestText(std::uint16_t port, const HttpCall& call) {
  std::string head = call.method + " " + call.path + " HTTP/1.1\r\n";
  head += "Host: " + call.host.value_or("127.0.0.1:" + std::to_string(port)) + "\r\n";
  if (!call.origin.empty()) head += "Origin: " + call.origin + "\r\n";
  if (!call.cookie.empty()) head += "Cookie: " + call.cookie + "\r\n";
  if (!call.contentType.empty()) head += "Content-Type: " + call.contentType + "\r\n";
  head += "Connection: close\r\nContent-Length: " + std::to_string(call.body.size()) + "\r\n\r\n";
  return head + call.body;
}

base::Json EventFrame::Json() const {
  auto j = base::ParseJson(data);
  return j ? *j : base::Json();
}

EventStream::EventStream(std::uint16_t port, const std::string& cookie)
    : fd_(ConnectLoopback(port)) {
  std::string head = "GET /api/events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
  head += "\r\n";
  for (std::size_t sent = 0; fd_ >= 0 && sent < head.size();) {
    ssize_t n = send(fd_, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

void EventStream::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string EventStream::Head() {
  while (in_.find("\r\n\r\n") == std::string::npos) {
    if (!ReadArriving(fd_, in_, std::chrono::seconds(10))) return {};
  }
  return in_.substr(0, in_.find("\r\n\r\n") + 4);
}

std::optional<EventFrame> EventStream::Next(std::chrono::milliseconds timeout) {
  Head();
  for (;;) {
    std::size_t start = in_.find("\r\n\r\n") + 4 + used_;
    std::size_t end = in_.find("\n\n", start);
    if (end != std::string::npos) {
      std::string text = in_.substr(start, end - start);
      used_ += end + 2 - start;
      EventFrame f;
      std::size_t nl = text.find('\n');
      if (text.starts_with("event: ")) f.event = text.substr(7, nl - 7);
      if (nl != std::string::npos && text.compare(nl + 1, 6, "data: ") == 0) {
        f.data = text.substr(nl + 7);
      }
      raw_.push_back(text);
      return f;
    }
    if (!ReadArriving(fd_, in_, timeout)) return std::nullopt;
  }
}

bool EventStream::Ended(std::chrono::milliseconds timeout) {
  for (auto until = Steady::now() + timeout; fd_ >= 0 && Steady::now() < until;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return true;
    in_.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

}  // namespace tarveloquin::api::httptest
