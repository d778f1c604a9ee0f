#include "cmd/console/watch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/status.hpp"
#include "cmd/console/terminal.hpp"

namespace tarveloquin::cmd::console {

namespace {

constexpr auto kReconnect = std::chrono::seconds(2);

void Print(const ViewEnv& env, std::string_view line) {
  if (env.print) {
    env.print(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A values frame's items; none when the data does not decode.
std::optional<std::vector<ValueFrame>> DecodeValues(std::string_view data) {
  auto j = base::ParseJson(data);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<ValueFrame> out;
  for (const base::Json& item : *j) {
    if (!item.is_object()) return std::nullopt;
    ValueFrame v;
    base::ObjectReader r(item, "value");
    r.Get("tagId", v.tagId);
    r.Get("name", v.name);
    r.Get("quality", v.quality);
    r.Get("error", v.error);
    r.Get("responseMs", v.responseMs);
    if (!r.Ok()) return std::nullopt;
    const base::Json* value = r.Find("value");
    v.value = NaturalValue(value == nullptr ? base::Json() : *value);
    out.push_back(std::move(v));
  }
  return out;
}

struct LogFrame {
  base::Time time;
  std::string level;
  std::string message;
};

std::optional<std::vector<LogFrame>> DecodeLogs(std::string_view data) {
  auto j = base::ParseJson(data);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<LogFrame> out;
  for (const base::Json& item : *j) {
    if (!item.is_object()) return std::nullopt;
    LogFrame l;
    std::string time;
    base::ObjectReader r(item, "log");
    r.Get("time", time);
    r.Get("level", l.level);
    r.Get("message", l.message);
    if (!r.Ok()) return std::nullopt;
    if (!time.empty()) {
      auto t = base::ParseRfc3339(time);
      if (!t) return std::nullopt;
      l.time = *t;
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

std::string NaturalValue(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      return "<nil>";
    case base::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case base::Json::value_t::number_integer:
      return base::FormatV(static_cast<double>(value.get<std::int64_t>()));
    case base::Json::value_t::number_unsigned:
      return base::FormatV(static_cast<double>(value.get<std::uint64_t>()));
    case base::Json::value_t::number_float:
      return base::FormatV(value.get<double>());
    case base::Json::value_t::string:
      return value.get<std::string>();
    case base::Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        out += NaturalValue(value[i]);
      }
      return out + "]";
    }
    case base::Json::value_t::object: {
      std::vector<std::pair<std::string_view, const base::Json*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) {
        members.emplace_back(it.key(), &it.value());
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ' ';
        out += members[i].first;
        out += ':';
        out += NaturalValue(*members[i].second);
      }
      return out + "]";
    }
    case base::Json::value_t::binary:
      break;
  }
  return "<nil>";
}

std::string ValueLine(const ValueFrame& item, base::Time now) {
  if (item.quality == "GOOD")
    return fmt::format("{}  {:<40} {}", TimeOfDay(now), item.Label(), item.value);
  return fmt::format("{}  {:<40} {} {}", TimeOfDay(now), item.Label(), item.quality, item.error);
}

bool LiveLines::operator()(std::string_view event, std::string_view data) {
  if (event == "logs") {
    if (auto logs = DecodeLogs(data)) {
      for (const LogFrame& l : *logs) {
        Print(env_, fmt::format("{}  [{}] {}\n", TimeOfDay(l.time), base::AsciiLower(l.level),
                                l.message));
      }
    }
  } else if (event == "status") {
    StatusFrame frame;
    if (DecodeStatusFrame(data, frame)) {
      std::string line = StatusLine(frame, env_.clock->Now());
      std::string rest = line.substr(std::min<std::size_t>(9, line.size()));
      if (!printedStatus_ || rest != lastStatus_) {
        Print(env_, line + "\n");
        lastStatus_ = std::move(rest);
        printedStatus_ = true;
      }
    }
  } else if (event == "values") {
    if (auto values = DecodeValues(data)) {
      std::stable_sort(values->begin(), values->end(),
                       [](const auto& a, const auto& b) { return a.Label() < b.Label(); });
      const base::Time now = env_.clock->Now();
      for (const ValueFrame& v : *values) {
        std::string line = ValueLine(v, now);
        std::string rest = line.substr(std::min<std::size_t>(TimeOfDay(now).size(), line.size()));
        std::string& last = lastValues_[v.tagId.empty() ? v.Label() : v.tagId];
        if (last == rest && !rest.empty()) continue;
        Print(env_, line + "\n");
        last = std::move(rest);
      }
    }
  }
  return true;
}

base::Status Stream(const base::Context& ctx, const Client& client, const std::string& url,
                    const ViewEnv& env) {
  if (!client.pinError.empty()) return base::Fail(client.pinError);
  LiveLines lines(env);  // a fresh memory of the last status line on every connection
  auto status = ReadEvents(*client.http, ctx, url, std::ref(lines));
  if (!status) return base::Fail(status.error());
  if (*status != 200) return base::Failf("{} {}", *status, platform::StatusText(*status));
  return {};
}

void Watch(const Client& client, const base::Context& until, const ViewEnv& env) {
  base::CancelSource view(until);
  const base::Context& ctx = view.Get();
  if (auto signedIn = client.SignIn(ctx); !signedIn) {
    // Ctrl-C at a sign-in question ends the view, as it does later.
    if (ctx.Done()) return;
    Fail("{}", signedIn.error().Message());
  }
  std::string noted;           // the last reason the view said it waits for
  bool signedInAgain = false;  // since the last answer that was not a refusal
  for (;;) {
    // Where the runtime serves now (it may have come back elsewhere); while none of this data
    // directory says so, nothing is dialled: another program on the address is not it.
    const Client now = client.Again();
    const std::string url = now.base + "/api/events";
    base::Status result = now.serving
                              ? Stream(ctx, now, url, env)
                              : base::Status(base::Fail(fmt::format(
                                    "no runtime of {} says where it serves", now.o.dataDir)));
    if (ctx.Done()) return;
    std::string why =
        result ? std::string("the gateway ended the stream") : result.error().Message();
    // A runtime that started again has forgotten the session: signed in anew with what the first
    // sign-in used, the view goes on at once. A refusal right after a new sign-in is noted.
    const bool refused = !result && now.st.remote && why.starts_with("401 ");
    if (refused && !signedInAgain) {
      signedInAgain = true;
      const base::Status again = now.SignInAgain(ctx);
      if (again) continue;
      why = fmt::format("{}; signing in again: {}", why, again.error().Message());
    }
    if (!refused) signedInAgain = false;
    // Each new reason once: a runtime away for long is not noted every two seconds.
    if (why != noted) {
      Note("waiting for {} ({})", url, why);
      noted = why;
    }
    if (env.clock->Sleep(ctx, kReconnect) == base::Wake::kStopped || ctx.Done()) return;
  }
}

}  // namespace tarveloquin::cmd::console
