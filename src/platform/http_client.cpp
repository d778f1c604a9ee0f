#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>

#include "base/text.hpp"
#include "platform/url.hpp"

namespace tarveloquin::platform {

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// RFC 9110's token characters: what a method and a header name may hold.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Headers that frame the body: the client sets them from the body it sends, so a caller's own
// would cut the body short or leave it unfinished, and what follows would be read as the next
// request on the connection.
bool IsFraming(std::string_view name) {
  const std::string lower = base::AsciiLower(name);
  return lower == "content-length" || lower == "transfer-encoding";
}

// A header value may not break out of its line.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Transfer {
  std::string body;
  std::size_t limit = 0;
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  bool ended = false;  // the limit or the sink ended the transfer
  const std::function<bool(int)>* sinkStatus = nullptr;
  CURL* easy = nullptr;
  bool asked = false;  // sinkStatus was asked
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->sink != nullptr) {
    if (t->sinkStatus != nullptr && !t->asked) {
      t->asked = true;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (!(*t->sinkStatus)(static_cast<int>(status))) {
        t->ended = true;
        return 0;
      }
    }
    if ((*t->sink)(std::string_view(data, n))) return n;
    t->ended = true;
    return 0;
  }
  std::size_t room = t->limit - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->ended = true;
    return 0;  // ends the transfer; the status already counts
  }
  t->body.append(data, n);
  return n;
}

// One header line of the answer. A status line starts the fields afresh, so only the final
// answer's (after a 100 Continue, say) are kept.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->headers.emplace_back(std::string(line.substr(0, colon)),
                          std::string(base::TrimSpace(line.substr(colon + 1))));
  return n;
}

const base::ErrorKind* KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return &base::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return &base::kLostConnection;
    default:
      return nullptr;
  }
}

}  // namespace

struct HttpClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// The client's cookies by origin (scheme, host and port of the request that got them) and name:
// kept from the answers' Set-Cookie fields and sent back only with later requests to the same
// origin. Their other attributes (domain, path, expiry) are not kept.
struct HttpClient::Jar {
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::string>> cookies;  // guarded by mu

  // The origin of `url`; empty when it cannot be read, so such a request neither keeps nor
  // sends a cookie.
  static std::string OriginOf(std::string_view url) {
    auto parts = ParseUrl(url);
    if (!parts) return {};
    return parts->scheme + "://" + base::AsciiLower(parts->host) + "|" + parts->port;
  }

  void Take(const std::string& origin,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    if (origin.empty()) return;
    std::lock_guard lock(mu);
    auto& jar = cookies[origin];
    for (const auto& [name, value] : headers) {
      if (base::AsciiLower(name) != "set-cookie") continue;
      std::string_view pair(value);
      std::string_view attributes;
      if (auto semi = pair.find(';'); semi != std::string_view::npos) {
        attributes = pair.substr(semi);
        pair = pair.substr(0, semi);
      }
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(base::TrimSpace(pair.substr(0, eq)));
      std::string v(base::TrimSpace(pair.substr(eq + 1)));
      if (key.empty()) continue;
      const std::string attrs = base::AsciiLower(attributes);
      // A cookie cleared by the server: no value, or an age of zero or less.
      if (v.empty() || attrs.find("max-age=0") != std::string::npos ||
          attrs.find("max-age=-") != std::string::npos) {
        jar.erase(key);
      } else {
        jar[key] = v;
      }
    }
    if (jar.empty()) cookies.erase(origin);
  }
  std::string Header(const std::string& origin) {
    if (origin.empty()) return {};
    std::lock_guard lock(mu);
    auto it = cookies.find(origin);
    if (it == cookies.end()) return {};
    std::string line;
    for (const auto& [k, v] : it->second) line += (line.empty() ? "" : "; ") + k + "=" + v;
    return line;
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  InitCurlOnce();
  if (options_.cookies) jar_ = std::make_unique<Jar>();
}

HttpClient::~HttpClient() = default;

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::AsciiLower(n) == base::AsciiLower(name)) return v;
  }
  return {};
}

void HttpClient::CloseIdle() {
  std::vector<std::unique_ptr<Handle>> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
  }
  // Destroyed outside the lock: closing a TLS connection may write to the network.
}

std::unique_ptr<HttpClient::Handle> HttpClient::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
  return h;
}

void HttpClient::Give(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(h));
}

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx, const HttpRequest& request) {
  const std::string shown = RedactUrl(request.url);
  auto fail = [&](std::string_view why, const base::ErrorKind* kind = nullptr) {
    return base::Error(fmt::format("{} {}: {}", request.method, shown, why), kind);
  };
  if (!IsToken(request.method)) {
    return base::Fail(fail(fmt::format("invalid method {}", base::Quote(request.method))));
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  // curl's own "Expect: 100-continue" on large bodies would hold the body back for a round trip.
  if (!add("Expect:")) return base::Fail(fail("out of memory"));
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) {
      return base::Fail(fail(fmt::format("invalid header field name {}", base::Quote(name))));
    }
    if (!IsFieldValue(value)) {
      return base::Fail(fail(fmt::format("invalid header field value for {}", base::Quote(name))));
    }
    if (IsFraming(name)) continue;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string trimmed(base::TrimSpace(value));
    if (!add(trimmed.empty() ? name + ";" : name + ": " + value)) {
      return base::Fail(fail("out of memory"));
    }
  }
  const std::string origin = jar_ ? Jar::OriginOf(request.url) : std::string();
  if (jar_) {
    if (std::string cookies = jar_->Header(origin);
        !cookies.empty() && !add("Cookie: " + cookies)) {
      return base::Fail(fail("out of memory"));
    }
  }
  if (ctx.Done()) return base::Fail(fail(ctx.Err()->Message(), ctx.Err()->Kind()));

  std::unique_ptr<Handle> h = Take();
  if (!h) return base::Fail(fail("out of memory"));
  CURL* e = h->easy;
  curl_easy_reset(e);  // keeps the open connections of the handle's multi

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Transfer transfer{.limit = options_.maxBody,
                    .sink = request.sink ? &request.sink : nullptr,
                    .sinkStatus = request.sinkStatus ? &request.sinkStatus : nullptr,
                    .easy = e};
  long timeoutMs = 0;
  if (options_.timeout > base::Duration::zero()) {
    timeoutMs = static_cast<long>(std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::milliseconds>(options_.timeout).count()));
  }
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    long leftMs = static_cast<long>(
        std::clamp<std::int64_t>(left.count(), 1, std::numeric_limits<long>::max() / 2));
    timeoutMs = timeoutMs == 0 ? leftMs : std::min(timeoutMs, leftMs);
  }

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET" && request.body.empty()) {
    // A plain GET: no body, so neither a Content-Length nor curl's form Content-Type.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (options_.insecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!options_.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    // The file alone: not also the system's folder of authorities libcurl was built to read.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  if (curl_multi_add_handle(h->multi, e) != CURLM_OK) return base::Fail(fail("out of memory"));
  bool stopped = false;
  CURLcode rc = CURLE_OK;
  {
    // A stop wakes the poll at once instead of at its next time-out.
    std::stop_callback wake(ctx.Token(), [m = h->multi] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h->multi, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        rc = CURLE_GOT_NOTHING;
        while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        stopped = true;
        break;
      }
      curl_multi_poll(h->multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(h->multi, e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // A request cut off in the middle leaves its connection unusable; curl closes it, so the
  // handle can be used again either way.
  Give(std::move(h));

  if (stopped) return base::Fail(fail(ctx.Err()->Message(), ctx.Err()->Kind()));
  // Once the status line has arrived the request was answered: a body cut short by the limit, a
  // lost connection or the time-out does not undo the answer (the endpoint may well have taken
  // the request, and sending it again would deliver it twice).
  std::string bodyError;
  if (status != 0 && rc != CURLE_OK) {
    if (!transfer.ended) {
      bodyError = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    }
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done()) {
      return base::Fail(fail(ctx.Err()->Message(), ctx.Err()->Kind()));
    }
    return base::Fail(fail(why, KindOf(rc)));
  }
  if (jar_) jar_->Take(origin, transfer.headers);
  return HttpResponse{.status = static_cast<int>(status),
                      .headers = std::move(transfer.headers),
                      .body = std::move(transfer.body),
                      .bodyError = std::move(bodyError)};
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace tarveloquin::platform
