#include "protocols/mqtt/commands.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "protocols/mqtt/config.hpp"
#include "routing/payload.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CommandTopic(std::string_view baseTopic, std::string_view prefix,
                         std::string_view device, std::string_view tag) {
  std::string t(TrimSlashes(prefix));
  t += "/";
  t += routing::Sanitize(device.empty() ? std::string_view("Gateway") : device);
  t += "/";
  t += routing::Sanitize(tag);
  return FullTopic(baseTopic, t);
}

std::string CommandFilter(std::string_view baseTopic, std::string_view prefix) {
  return FullTopic(baseTopic, std::string(TrimSlashes(prefix)) + "/#");
}

std::pair<std::string, std::string> CommandTarget(std::string_view topic, std::string_view filter) {
  std::string_view prefix = filter;
  if (prefix.ends_with('#')) prefix.remove_suffix(1);
  if (topic.starts_with(prefix)) topic.remove_prefix(prefix.size());
  auto slash = topic.find('/');
  if (slash == std::string_view::npos) return {std::string(topic), ""};
  return {std::string(topic.substr(0, slash)), std::string(topic.substr(slash + 1))};
}

base::Result<base::Json> ParseCommand(std::string_view payload) {
  std::string_view text = base::TrimSpace(payload);
  if (text.empty()) return base::Fail("empty payload");
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Json(std::string(text));
  // Numbers are taken as 64-bit floating point, as every number of a command is.
  auto number = [](base::Json v) { return v.is_number() ? base::Json(v.get<double>()) : v; };
  if (parsed->is_object()) {
    const base::Json* v = base::FindKey(*parsed, "value");
    if (v == nullptr) return base::Fail("an object payload needs a \"value\" field");
    return number(*v);
  }
  if (parsed->is_array()) return base::Fail("a list is not a value");
  return number(std::move(*parsed));
}

std::string CommandReply(std::string_view device, std::string_view tag, const base::Json& value,
                         std::string_view error, base::Time now) {
  base::Json reply = base::Json::object();
  reply["device"] = std::string(device);
  if (!error.empty()) reply["error"] = std::string(error);
  reply["ok"] = error.empty();
  reply["tag"] = std::string(tag);
  reply["time"] = base::FormatRfc3339Nano(now.Utc());
  reply["value"] = value;
  return base::WriteJson(reply);
}

OrderedWorkers::OrderedWorkers(int tasks, std::size_t limit, diag::LogFn logf) : limit_(limit) {
  for (int i = 0; i < tasks; ++i) {
    tasks_.push_back(std::make_unique<base::Task>(
        "mqtt commands", [this](const base::Context& ctx) { Run(ctx); }, logf));
  }
}

OrderedWorkers::~OrderedWorkers() { Stop(); }

bool OrderedWorkers::Add(const std::string& key, Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || waiting_ >= limit_) return false;
    auto& q = pending_[key];
    q.push_back(std::move(job));
    ++waiting_;
    if (q.size() == 1 && !busy_.contains(key)) ready_.push_back(key);
  }
  readyCv_.notify_one();
  return true;
}

void OrderedWorkers::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  readyCv_.notify_all();
  for (auto& t : tasks_) t->Stop();
  std::lock_guard lock(mu_);
  pending_.clear();
  ready_.clear();
  waiting_ = 0;
}

void OrderedWorkers::Run(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::stop_token token = ctx.Token();
    readyCv_.wait(lock, token, [this] { return stopped_ || !ready_.empty(); });
    if (stopped_ || ctx.Done()) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.empty()) continue;
    Job job = std::move(it->second.front());
    it->second.pop_front();
    --waiting_;
    busy_.insert(key);
    lock.unlock();
    job(ctx);
    job = nullptr;  // destroyed outside the lock
    lock.lock();
    busy_.erase(key);
    it = pending_.find(key);
    if (it != pending_.end()) {
      if (it->second.empty()) {
        pending_.erase(it);
      } else {
        ready_.push_back(key);
        readyCv_.notify_one();
      }
    }
  }
}

}  // namespace tarveloquin::protocols::mqtt
