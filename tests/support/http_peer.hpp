// A small HTTP/1.1 server for tests: listens on 127.0.0.1 and a free port, records every request
// and answers with scripted replies (status, headers, body), optionally held back until the test
// releases them. One thread per connection; keep-alive is honoured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarveloquin::testing {

struct PeerRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> header;  // by lower-case name; a repeated name joined by ", "
  std::string body;
  int connection = 0;  // which accepted connection carried it (from 1)
  int status = 0;      // the status it was answered with
};

struct PeerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hold = false;     // answered only after Release()
  bool cutBody = false;  // the connection ends halfway through the body
};

class HttpPeer {
 public:
  HttpPeer();
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int Port() const { return port_; }
  std::string Url(std::string_view path = "/") const;
  // Replies for the next requests, in order; once they are used up, `fallback` answers.
  void Script(std::vector<PeerReply> replies);
  void SetFallback(PeerReply reply);
  // Lets every held reply go, now and later.
  void Release();
  std::vector<PeerRequest> Requests() const;
  // Waits until at least `n` requests arrived.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Accept();
  void Serve(int fd, int id);
  bool ReadMore(int fd, std::string& buf);

  int listen_ = -1;
  int wake_ = -1;  // eventfd: stops every blocked read and the accept loop
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::vector<int> fds_;            // guarded by mu_
  std::vector<PeerRequest> requests_;
  std::deque<PeerReply> script_;
  PeerReply fallback_;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace tarveloquin::testing
