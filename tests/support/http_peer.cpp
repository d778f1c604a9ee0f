#include "support/http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/text.hpp"
#include "platform/http_client.hpp"

namespace tarveloquin::testing {

HttpPeer::HttpPeer() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_ < 0 || wake_ < 0 ||
      ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0) {
    throw std::runtime_error("test peer: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

HttpPeer::~HttpPeer() {
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_);
  ::close(wake_);
}

std::string HttpPeer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpPeer::Script(std::vector<PeerReply> replies) {
  std::lock_guard lock(mu_);
  script_.assign(replies.begin(), replies.end());
}

void HttpPeer::SetFallback(PeerReply reply) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(reply);
}

void HttpPeer::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<PeerRequest> HttpPeer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpPeer::WaitRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpPeer::Accept() {
  int next = 0;
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    conns_.emplace_back([this, fd, id = ++next] { Serve(fd, id); });
  }
}

bool HttpPeer::ReadMore(int fd, std::string& buf) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return false;
  char chunk[16384];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

void HttpPeer::Serve(int fd, int id) {
  std::string buf;
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buf)) return;
    }
    PeerRequest req;
    req.connection = id;
    std::string_view head(buf.data(), end);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view h = head.substr(pos, next - pos);
      std::size_t colon = h.find(':');
      if (colon != std::string_view::npos) {
        std::string name = base::AsciiLower(h.substr(0, colon));
        std::string value(base::TrimSpace(h.substr(colon + 1)));
        auto [it, fresh] = req.header.emplace(name, value);
        if (!fresh) it->second += ", " + value;
      }
      pos = next + 2;
    }
    std::size_t length = 0;
    if (auto it = req.header.find("content-length"); it != req.header.end()) {
      length = std::strtoull(it->second.c_str(), nullptr, 10);
    }
    buf.erase(0, end + 4);
    while (buf.size() < length) {
      if (!ReadMore(fd, buf)) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    PeerReply reply;
    {
      std::unique_lock lock(mu_);
      requests_.push_back(req);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else {
        reply = fallback_;
      }
      requests_.back().status = reply.status;
      changed_.notify_all();
      if (reply.hold) {
        changed_.wait(lock, [&] { return released_ || stopping_; });
        if (stopping_) return;
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(platform::StatusText(reply.status)) + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + reply.body;
    if (reply.cutBody) out.resize(out.size() - reply.body.size() / 2);
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    if (reply.cutBody) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace tarveloquin::testing
