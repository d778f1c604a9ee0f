#include "cmd/console/window_job.hpp"

#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "platform/http_client.hpp"

namespace tarveloquin::cmd::console {

std::string EncodeEvent(const UiEvent& e) {
  base::Json j = base::Json::object();
  j["n"] = e.n;
  j["kind"] = e.kind;
  if (!e.text.empty()) j["text"] = e.text;
  if (!e.url.empty()) j["url"] = e.url;
  return base::WriteJson(j);
}

base::Status DecodeEvent(std::string_view json, UiEvent& out) {
  auto j = base::ParseJson(json);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("an event is a JSON object");
  UiEvent e;
  for (const auto& [key, value] : j->items()) {
    if (key == "n") {
      if (!value.is_number_integer()) return base::Fail("\"n\" is not an integer");
      e.n = value.get<std::int64_t>();
    } else if (key == "kind" || key == "text" || key == "url") {
      if (!value.is_string()) return base::Fail(fmt::format("\"{}\" is not a string", key));
      std::string& field = key == "kind" ? e.kind : key == "text" ? e.text : e.url;
      field = value.get<std::string>();
    }
  }
  out = std::move(e);
  return {};
}

InstallJob::~InstallJob() { DropUpload(); }

void InstallJob::Reset() {
  std::lock_guard lock(mu_);
  ResetLocked();
}

bool InstallJob::Start() {
  std::lock_guard lock(mu_);
  if (state_ == "running") return false;
  ResetLocked();
  return true;
}

void InstallJob::ResetLocked() {
  DropUploadLocked();
  state_ = "running";
  ++generation_;
  events_.clear();
  heard_.reset();
  for (base::Signal* w : waiters_) w->Notify();
}

void InstallJob::Add(std::string_view kind, std::string_view text, std::string_view url) {
  std::lock_guard lock(mu_);
  AddLocked(kind, text, url);
}

void InstallJob::AddLocked(std::string_view kind, std::string_view text, std::string_view url) {
  events_.push_back({static_cast<std::int64_t>(events_.size()), std::string(kind),
                     std::string(text), std::string(url)});
  if (kind == "done") state_ = "done";
  if (kind == "fail") state_ = "failed";
  if (kind == "done" || kind == "fail") DropUploadLocked();
  for (base::Signal* w : waiters_) w->Notify();
}

InstallJob::Events InstallJob::Since(const base::Context& ctx, std::int64_t since,
                                     base::Duration longest) {
  const std::size_t from = since < 0 ? 0 : static_cast<std::size_t>(since);
  const base::Instant until = clock_.Steady() + longest;
  base::Signal wake;
  std::unique_lock lock(mu_);
  waiters_.insert(&wake);
  while (events_.size() <= from && !ctx.Done()) {
    const base::Duration left = until - clock_.Steady();
    if (left <= base::Duration::zero()) break;
    lock.unlock();
    (void)clock_.Sleep(ctx, left, &wake);
    lock.lock();
  }
  waiters_.erase(&wake);
  Events out{state_, {}};
  if (events_.size() > from) out.events.assign(events_.begin() + from, events_.end());
  return out;
}

std::string InstallJob::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool InstallJob::Running() const {
  std::lock_guard lock(mu_);
  return state_ == "running";
}

void InstallJob::Heard() {
  std::lock_guard lock(mu_);
  heard_ = clock_.Steady();
}

std::uint64_t InstallJob::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool InstallJob::FailUnlessHeard(std::uint64_t generation, std::string_view text) {
  std::lock_guard lock(mu_);
  if (heard_ || state_ != "running" || generation != generation_) return false;
  AddLocked("fail", text, {});
  return true;
}

void InstallJob::SetUpload(std::filesystem::path folder) {
  std::lock_guard lock(mu_);
  DropUploadLocked();
  upload_ = std::move(folder);
}

void InstallJob::DropUpload() {
  std::lock_guard lock(mu_);
  DropUploadLocked();
}

void InstallJob::DropUploadLocked() {
  if (upload_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(upload_, ec);
  upload_.clear();
}

void HelperUi::Send(const UiEvent& e) {
  // No time limit: the window answers at once, and a window that is gone refuses the connection.
  platform::HttpClient http(platform::HttpClientOptions{});
  const std::string body = EncodeEvent(e);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "event";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  (void)http.Do(base::Context(), request);
}

}  // namespace tarveloquin::cmd::console
