// Outgoing HTTP(S) requests on libcurl: one request at a time per call, cancellable through its
// context, with a cap on how much of an answer is kept. Redirects are never followed: a 3xx
// answer comes back as it is, so a request body is never lost to a redirect that turned it into a
// GET, and credentials never travel to a host the caller did not name.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::platform {

struct HttpClientOptions {
  // The whole request (connecting, sending, reading the answer); zero or less: no limit beyond
  // the context's deadline.
  base::Duration timeout{0};
  // Accept any server certificate (testing only).
  bool insecureSkipVerify = false;
  // Trusted certificate authorities in one PEM file; empty: the system's.
  std::string caFile;
  // The largest part of an answer's body that is read; the rest is not read (the connection is
  // then closed rather than reused).
  std::size_t maxBody = std::size_t{1} << 20;
  // Keep the cookies answers set (name and value; other attributes are not kept) and send them
  // back with later requests of this client to the same scheme, host and port only. The jar
  // starts empty and lives in memory only.
  bool cookies = false;
};

struct HttpRequest {
  std::string method;  // a token: "POST", "PUT", "PATCH" …
  std::string url;     // http:// or https:// only
  // Sent in this order, after the client's own Host and Content-Length (a GET without a body
  // goes out as a plain GET, with neither a Content-Length nor a Content-Type of the client's).
  // A name given twice is sent twice: callers merge their headers first. An empty value is sent
  // empty. Content-Length and Transfer-Encoding are left out: the client frames the body itself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // must stay valid during Do
  // Takes the answer's body piece by piece as it arrives, in place of HttpResponse::body (and
  // without maxBody); returning false ends the transfer, which still counts as answered.
  std::function<bool(std::string_view)> sink;
  // With a sink: asked with the answer's status before the first piece of its body; false ends
  // the transfer there (the answer still counts).
  std::function<bool(int status)> sinkStatus;
};

struct HttpResponse {
  int status = 0;
  // The final answer's header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most maxBody bytes of it; empty with a sink
  // Why the body broke off (a lost connection, the time-out); empty when it ended, or when the
  // limit or the sink ended it.
  std::string bodyError;

  // The first value of the header `name` (compared without case); empty when there is none.
  std::string_view Header(std::string_view name) const;
};

// A client keeps its connections open between requests and may be used from several tasks at
// once (each request takes a connection set of its own). CloseIdle closes what no request uses;
// the destructor closes everything, and must not run while a request does.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the answer's status line, headers and body. Any answer is a
  // response, whatever its status, also when its body then broke off or came too slowly (the
  // response then holds what arrived); an error means there was none: the connection failed (kind
  // kLostConnection), the time-out passed (kTimeout), the context stopped (its own error), or
  // the request could not be made (a header or method that is not allowed, a bad URL). The
  // error's text names the method and the URL without user-info and query.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request);

  void CloseIdle();

 private:
  struct Handle;
  std::unique_ptr<Handle> Take();
  void Give(std::unique_ptr<Handle> h);

  struct Jar;

  const HttpClientOptions options_;
  std::unique_ptr<Jar> jar_;  // with options_.cookies
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

// The standard reason phrase of an HTTP status code; empty for a code without one.
std::string_view StatusText(int code);

}  // namespace tarveloquin::platform
