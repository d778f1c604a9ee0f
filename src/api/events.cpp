// The server-sent event stream: the runtime status once a second, the newest value of every tag
// stored in the last quarter second, and new log entries. The listeners only store into the
// stream's pending map and list under its own mutex; encoding and writing happen on the stream's
// task, so a slow client never holds up a driver or the logger.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/server.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "project/project.hpp"
#include "tags/store.hpp"

namespace tarveloquin::api {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kValuesEvery = 250ms;
constexpr base::Duration kStatusEvery = 1s;
// Log entries a stream keeps between two ticks; later ones of that quarter second are dropped.
constexpr std::size_t kMaxPendingLogs = 200;

// What arrived since the last tick; shared with the listeners, which may outlive the stream by
// one call.
struct Pending {
  std::mutex mu;
  std::unordered_map<std::string, tags::Value> values;  // guarded by mu
  std::vector<diag::Entry> logs;                        // guarded by mu
};

std::string Frame(std::string_view event, const base::Json& data) {
  // The writer spells a non-finite number as null in its own place, so one bad value never
  // blanks a frame.
  return fmt::format("event: {}\ndata: {}\n\n", event, base::WriteJson(data));
}

// Device name "." tag name where both are known, else the tag's name.
std::unordered_map<std::string, std::string> DisplayNames(const project::Project* p) {
  std::unordered_map<std::string, std::string> names;
  if (p == nullptr) return names;
  std::unordered_map<std::string_view, std::string_view> devices;
  for (const project::Device& d : p->devices) devices.emplace(d.id, d.name);
  for (const project::Tag& t : p->tags) {
    std::string name = t.name;
    auto it = devices.find(t.source.deviceId);
    if (it != devices.end() && !it->second.empty() && !t.name.empty()) {
      name = fmt::format("{}.{}", it->second, t.name);
    }
    names[t.tagId] = std::move(name);
  }
  return names;
}

base::Json NamedValue(const tags::Value& v, const std::string& name) {
  base::Json j = tags::ToJson(v);
  if (!name.empty()) j["name"] = name;
  return j;
}

// The next tick of a period after `now`; ticks that a slow client missed are skipped, not
// delivered in a burst.
base::Instant NextTick(base::Instant tick, base::Duration period, base::Instant now) {
  while (tick <= now) tick += period;
  return tick;
}

}  // namespace

platform::HttpServerResponse Server::Events(Request& r) {
  platform::HttpServerResponse resp;
  resp.headers = {{"Content-Type", "text/event-stream; charset=utf-8"},
                  {"Cache-Control", "no-cache, no-transform"},
                  {"X-Accel-Buffering", "no"}};
  // A HEAD request gets the stream's headers and no body.
  if (r.http.method == "HEAD") return resp;
  // A caller who came with a session keeps it alive while the stream runs, and loses the stream
  // with the session (signed out, account saved or deleted).
  const bool watchSession = (opt_.remote || opt_.lan) && Authenticate(r).live;
  resp.stream = [this, headers = r.http.headers, watchSession](platform::HttpStreamWriter& w) {
    StreamEvents(w, headers, watchSession);
  };
  return resp;
}

void Server::StreamEvents(platform::HttpStreamWriter& w, const platform::HeaderList& headers,
                          bool watchSession) {
  openStreams_++;
  auto pending = std::make_shared<Pending>();
  base::Remover removeTags = [] {};
  std::function<void()> removeLogs = [] {};
  if (engine_ != nullptr) {
    removeTags = engine_->Tags().Subscribe([pending](const tags::Value& v) {
      std::lock_guard lock(pending->mu);
      pending->values.insert_or_assign(v.tagId, v);
    });
    removeLogs = engine_->Log().Subscribe([pending](const diag::Entry& e) {
      std::lock_guard lock(pending->mu);
      if (pending->logs.size() < kMaxPendingLogs) pending->logs.push_back(e);
    });
  }
  // However the stream ends: the logger's subscription, then the tag store's.
  struct Cleanup {
    std::function<void()>& removeLogs;
    base::Remover& removeTags;
    std::atomic<std::size_t>& open;
    ~Cleanup() {
      removeLogs();
      removeTags();
      open--;
    }
  } cleanup{removeLogs, removeTags, openStreams_};

  // The session is looked up the way the guard does it, from the request's own headers.
  platform::HttpServerRequest probe;
  probe.headers = headers;
  Request session{probe, "/api/events", {}, std::nullopt, {}};
  auto sessionLive = [&] { return !watchSession || Authenticate(session).live; };

  const base::Context& ctx = w.Context();
  if (!w.Write(Frame("status", RuntimeStatus()))) return;

  base::Instant start = clock_.Steady();
  base::Instant nextValues = start + kValuesEvery;
  base::Instant nextStatus = start + kStatusEvery;
  std::shared_ptr<const project::Project> seen;
  std::unordered_map<std::string, std::string> names;
  for (;;) {
    base::Instant now = clock_.Steady();
    base::Instant due = std::min(nextValues, nextStatus);
    if (now < due) {
      if (clock_.Sleep(ctx, due - now) == base::Wake::kStopped) return;
      continue;
    }
    if (ctx.Done() || !sessionLive()) return;

    if (now >= nextValues) {
      nextValues = NextTick(nextValues, kValuesEvery, now);
      // A project started or stopped since the last tick: names follow the new one.
      std::shared_ptr<const project::Project> current =
          engine_ != nullptr ? engine_->Project() : nullptr;
      if (current != seen) {
        names = DisplayNames(current.get());
        seen = std::move(current);
      }
      std::unordered_map<std::string, tags::Value> values;
      std::vector<diag::Entry> logs;
      {
        std::lock_guard lock(pending->mu);
        values.swap(pending->values);
        logs.swap(pending->logs);
      }
      if (!values.empty()) {
        base::Json list = base::Json::array();
        for (const auto& [id, v] : values) {
          auto it = names.find(id);
          list.push_back(NamedValue(v, it != names.end() ? it->second : std::string()));
        }
        if (!w.Write(Frame("values", list))) return;
      }
      if (!logs.empty()) {
        if (!w.Write(Frame("logs", diag::EntriesJson(logs)))) return;
      }
    }
    if (now >= nextStatus) {
      nextStatus = NextTick(nextStatus, kStatusEvery, now);
      if (!w.Write(Frame("status", RuntimeStatus()))) return;
    }
  }
}

}  // namespace tarveloquin::api
