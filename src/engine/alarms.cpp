#include "engine/alarms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <utility>

#include "adapter/destination.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "routing/delivery.hpp"
#include "routing/payload.hpp"
#include "transform/lexical.hpp"

namespace tarveloquin::engine {

using base::Json;
using base::Time;
namespace record = base::record;

namespace {

constexpr auto kAlarmStateFields = std::tuple{
    record::Always("alarmId", &AlarmState::alarmId),
    record::Always("name", &AlarmState::name),
    record::Always("type", &AlarmState::type),
    record::Always("severity", &AlarmState::severity),
    record::Always("device", &AlarmState::device),
    record::Always("tag", &AlarmState::tag),
    record::Always("active", &AlarmState::active),
    record::Always("acked", &AlarmState::acked),
    record::Always("since", &AlarmState::since),
    record::Always("value", &AlarmState::value),
    record::Always("message", &AlarmState::message),
    record::IfSet("ackedBy", &AlarmState::ackedBy),
    record::Always("ackedAt", &AlarmState::ackedAt),
};

constexpr std::string_view kDefaultTopic = "tarveloquin/alarms/{alarm}";

// Replaces, in one pass from left to right, each occurrence of a key by its text; what was put in
// is not looked at again. At one place the first key of the list that matches wins.
std::string ReplaceAll(std::string_view text,
                       const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [key, with] : pairs) {
      if (text.substr(i, key.size()) == key) {
        out += with;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// The message form of ReplaceAll: placeholders and blank pairs in one pass from left to right, then
// a blank pair that the template's own text still holds (blanks around an insertion of nothing, a
// run of three blanks) becomes one blank. Blanks of an inserted text are its own and stay.
std::string FillMessage(std::string_view text,
                        const std::vector<std::pair<std::string_view, std::string>>& placeholders) {
  std::string out;
  std::vector<bool> own;  // out[j] comes from the template itself
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 2) == "  ") {
      out.push_back(' ');
      own.push_back(true);
      i += 2;
      continue;
    }
    bool replaced = false;
    for (const auto& [key, with] : placeholders) {
      if (text.substr(i, key.size()) == key) {
        out += with;
        own.insert(own.end(), with.size(), false);
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back(text[i++]);
      own.push_back(true);
    }
  }
  std::string joined;
  joined.reserve(out.size());
  for (std::size_t j = 0; j < out.size(); ++j) {
    joined.push_back(out[j]);
    if (out[j] == ' ' && own[j] && j + 1 < out.size() && out[j + 1] == ' ' && own[j + 1]) ++j;
  }
  return joined;
}

// A value as an alarm message writes it: numbers with at most 7 significant digits.
std::string ValueText(const Json& v) {
  if (v.is_number()) return base::FormatG(v.get<double>(), 7);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return base::WriteJson(v);
}

Json JsonOf(const tags::AnyValue& v) { return tags::ToJson(v); }

// Whole milliseconds from `from` to `t`; compared with a configured delay in milliseconds, which
// may be too large to convert to nanoseconds.
std::int64_t ElapsedMs(Time from, Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.Sub(from)).count();
}

int SeverityRank(std::string_view s) {
  if (s == "warning") return 1;
  if (s == "info") return 2;
  return 0;  // "critical" and anything unknown
}

}  // namespace

Json ToJson(const AlarmState& s) { return record::Write(s, kAlarmStateFields); }

// Keeps a bound listener from reaching an engine that is gone: the store may call a listener
// once more after its remover returned.
struct AlarmEngineLink {
  std::shared_mutex mu;
  AlarmEngine* engine = nullptr;  // guarded by mu
};

AlarmEngine::AlarmEngine(const project::Project& project, tags::Store& store, AlarmHistory& history,
                         DeliveryLookup deliveries, base::Clock& clock, diag::LogFn logf)
    : projectName_(project.name),
      store_(store),
      history_(history),
      deliveries_(std::move(deliveries)),
      clock_(clock),
      logf_(std::move(logf)),
      link_(std::make_shared<AlarmEngineLink>()) {
  link_->engine = this;
  std::unordered_map<std::string, const project::Tag*> tagOf;
  for (const project::Tag& t : project.tags) {
    if (!t.enabled) continue;
    idOf_[t.name] = t.tagId;  // a later tag of the same name wins
    tagOf[t.tagId] = &t;
  }
  for (const project::Alarm& a : project.alarms) {
    if (!a.enabled) continue;
    Rule rule;
    rule.alarm = a;
    rule.state.alarmId = a.id;
    rule.state.name = a.name;
    rule.state.type = a.type;
    rule.state.severity = a.severity;
    if (a.type == "expression") {
      auto expr = transform::Compile(a.expression);
      if (!expr) {
        diag::Logf(logf_, "error", "alarm {}: {}", a.name, expr.error().Message());
        continue;
      }
      for (const std::string& var : expr->Vars()) {
        auto it = idOf_.find(var);
        if (it != idOf_.end() &&
            std::find(rule.inputs.begin(), rule.inputs.end(), it->second) == rule.inputs.end()) {
          rule.inputs.push_back(it->second);
        }
      }
      rule.expr = std::move(*expr);
    } else {
      auto it = tagOf.find(a.tagId);
      if (it == tagOf.end()) continue;
      const project::Tag& tag = *it->second;
      rule.inputs.push_back(tag.tagId);
      rule.tag = tag;
      rule.state.tag = tag.name;
      for (const project::Device& d : project.devices) {
        if (d.id == tag.source.deviceId && !d.id.empty()) {
          rule.device = d.name;
          break;
        }
      }
      rule.state.device = rule.device;
    }
    std::size_t index = rules_.size();
    for (const std::string& input : rule.inputs) byInput_[input].push_back(index);
    rules_.push_back(std::move(rule));
  }
}

AlarmEngine::~AlarmEngine() {
  Close();
  std::unique_lock lock(link_->mu);
  link_->engine = nullptr;
}

void AlarmEngine::Start() {
  if (task_) return;
  task_.emplace(
      "alarm evaluator",
      [this](const base::Context& ctx) {
        Time next = clock_.Now().Add(kAlarmTick);
        while (clock_.SleepUntil(ctx, next) == base::Wake::kElapsed) {
          Time now = clock_.Now();
          EvaluateAll(now);
          next = next.Add(kAlarmTick);
          // After the clock jumped (ahead past a tick, or back) the ticks go on from now,
          // rather than catching up one by one or waiting for the old time to come again.
          if (!next.After(now) || next.Sub(now) > kAlarmTick) next = now.Add(kAlarmTick);
        }
      },
      logf_);
}

void AlarmEngine::Close() {
  if (task_) task_->Stop();
}

void AlarmEngine::OnValue(const tags::Value& value) {
  auto it = byInput_.find(value.tagId);
  if (it == byInput_.end()) return;
  Time t = clock_.Now();
  Lines lines;
  {
    std::lock_guard lock(mu_);
    for (std::size_t index : it->second) Evaluate(rules_[index], t, lines);
  }
  Log(lines);
}

tags::Listener AlarmEngine::Listener() {
  return [link = link_](const tags::Value& value) {
    std::shared_lock lock(link->mu);
    if (link->engine != nullptr) link->engine->OnValue(value);
  };
}

void AlarmEngine::EvaluateAll(Time t) {
  Lines lines;
  {
    std::lock_guard lock(mu_);
    for (Rule& rule : rules_) Evaluate(rule, t, lines);
  }
  Log(lines);
}

void AlarmEngine::Log(const Lines& lines) const {
  if (!logf_) return;
  for (const auto& [level, message] : lines) logf_(level, message);
}

std::optional<double> AlarmEngine::Number(const tags::AnyValue& value) {
  std::optional<double> n;
  if (const std::string* text = value.Text()) {
    n = transform::detail::ReadFloat(*text);
  } else if (const bool* b = value.Bool()) {
    n = *b ? 1.0 : 0.0;
  } else if (const double* d = value.Double()) {
    n = *d;
  } else if (const std::int64_t* i = value.Int()) {
    n = static_cast<double>(*i);
  } else if (const std::uint64_t* u = value.Uint()) {
    n = static_cast<double>(*u);
  }
  // NaN and infinities decide nothing (and could not be written into an alarm message).
  if (n && !std::isfinite(*n)) return std::nullopt;
  return n;
}

AlarmEngine::Condition AlarmEngine::ConditionOf(const Rule& rule) const {
  Condition c;
  const project::Alarm& a = rule.alarm;
  if (a.type == "expression") {
    bool present = true;
    auto lookup = [&](std::string_view name) -> std::optional<double> {
      auto id = idOf_.find(std::string(name));
      if (id == idOf_.end()) {
        present = false;
        return std::nullopt;
      }
      auto v = store_.Get(id->second);
      if (!v || !v->quality.Usable()) {
        present = false;
        return std::nullopt;
      }
      return v->Number();
    };
    auto result = rule.expr->Eval(lookup);
    if (!result || !present) return c;
    c.determined = true;
    c.active = *result != 0;
    c.value = *result;
    return c;
  }
  auto v = store_.Get(rule.tag->tagId);
  if (!v) return c;
  if (a.type == "quality") {
    c.determined = true;
    c.active = !v->quality.Usable();
    c.value = v->quality.Text();
    return c;
  }
  if (!v->quality.Usable()) return c;
  if (a.type == "equals" || a.type == "not-equals") {
    bool equal = false;
    if (v->value.Text() != nullptr && !a.text.empty()) {
      equal = *v->value.Text() == a.text;
    } else {
      auto n = Number(v->value);
      if (!n) return c;
      equal = *n == a.limit;
    }
    c.determined = true;
    c.active = a.type == "equals" ? equal : !equal;
    c.value = JsonOf(v->value);
    return c;
  }
  if (a.type == "high" || a.type == "low") {
    auto n = Number(v->value);
    if (!n) return c;
    c.determined = true;
    if (a.type == "high") {
      c.active = *n >= (rule.state.active ? a.limit - a.deadband : a.limit);
    } else {
      c.active = *n <= (rule.state.active ? a.limit + a.deadband : a.limit);
    }
    c.value = *n;
    return c;
  }
  return c;  // a type outside the six never decides anything
}

void AlarmEngine::Evaluate(Rule& rule, Time t, Lines& lines) {
  Condition c = ConditionOf(rule);
  if (!c.determined) {
    rule.condSince = Time();
    rule.okSince = Time();
    return;
  }
  AlarmState& s = rule.state;
  if (s.active) s.value = c.value;
  const project::Alarm& a = rule.alarm;
  if (!c.active) {
    if (!s.active) {
      rule.condSince = Time();
      return;
    }
    rule.condSince = Time();
    // A clock set back (a time correction) starts the delay again from the new time, instead of
    // holding the change until the old time comes round again.
    if (rule.okSince.IsZero() || t.Before(rule.okSince)) rule.okSince = t;
    if (ElapsedMs(rule.okSince, t) < a.offDelayMs) return;
    s.active = false;
    s.since = t;
    s.value = c.value;
    Emit(rule, "cleared", c.value, "", t, lines);
    return;
  }
  if (s.active) {
    rule.okSince = Time();
    return;
  }
  rule.okSince = Time();
  if (rule.condSince.IsZero() || t.Before(rule.condSince)) rule.condSince = t;
  if (ElapsedMs(rule.condSince, t) < a.onDelayMs) return;
  rule.condSince = Time();
  s.active = true;
  s.acked = !a.requireAck;
  s.since = t;
  s.value = c.value;
  s.ackedBy.clear();
  s.ackedAt = Time();
  s.message = MessageOf(rule, c.value);
  Emit(rule, "raised", c.value, "", t, lines);
}

std::string AlarmEngine::MessageOf(const Rule& rule, const Json& value) const {
  const project::Alarm& a = rule.alarm;
  std::string_view tmpl = a.message;
  if (tmpl.empty()) {
    if (a.type == "high") {
      tmpl = "{tag} is high: {value} {unit} (limit {limit})";
    } else if (a.type == "low") {
      tmpl = "{tag} is low: {value} {unit} (limit {limit})";
    } else if (a.type == "quality") {
      tmpl = "{tag} is not readable ({value})";
    } else if (a.type == "expression") {
      tmpl = "{alarm} is active";
    } else {
      tmpl = "{tag} is {value}";
    }
  }
  std::string tagName = rule.tag ? rule.tag->name : "";
  std::string unit = rule.tag ? rule.tag->unit : "";
  std::string text = FillMessage(tmpl, {{"{alarm}", a.name},
                                        {"{device}", rule.device},
                                        {"{tag}", tagName},
                                        {"{value}", ValueText(value)},
                                        {"{limit}", base::FormatV(a.limit)},
                                        {"{unit}", unit}});
  return std::string(base::TrimSpace(text));
}

void AlarmEngine::Emit(const Rule& rule, std::string_view event, const Json& value,
                       std::string_view user, Time t, Lines& lines) {
  const project::Alarm& a = rule.alarm;
  std::string tagName = rule.tag ? rule.tag->name : "";
  bool withLimit = a.type == "high" || a.type == "low" ||
                   (a.type != "quality" && a.type != "expression" && a.text.empty());

  AlarmEvent e;
  e.time = t;
  e.alarmId = a.id;
  e.name = a.name;
  e.event = std::string(event);
  e.severity = a.severity;
  e.device = rule.device;
  e.tag = tagName;
  e.value = value;
  if (withLimit) e.limit = a.limit;
  e.message = rule.state.message;
  e.user = std::string(user);
  history_.Add(std::move(e));

  lines.emplace_back(event == "raised" ? "warning" : "info",
                     fmt::format("alarm {} {}: {}", a.name, event, rule.state.message));

  if (a.destinationIds.empty()) return;
  Json payload = Json::object();
  payload["acknowledged"] = rule.state.acked;
  payload["active"] = rule.state.active;
  payload["alarm"] = a.name;
  payload["device"] = rule.device;
  payload["event"] = event;
  payload["limit"] = withLimit ? Json(a.limit) : Json(nullptr);
  payload["message"] = rule.state.message;
  payload["severity"] = a.severity;
  payload["tag"] = tagName;
  payload["timestamp"] = routing::Timestamp(t);
  payload["type"] = "alarm";
  payload["user"] = user;
  payload["value"] = value;
  auto bytes = routing::Encode(payload);
  if (!bytes) return;

  std::string_view topicTemplate = a.topic.empty() ? kDefaultTopic : std::string_view(a.topic);
  std::string topic = ReplaceAll(topicTemplate, {{"{project}", routing::Sanitize(projectName_)},
                                                 {"{device}", routing::Sanitize(rule.device)},
                                                 {"{tag}", routing::Sanitize(tagName)},
                                                 {"{alarm}", routing::Sanitize(a.name)},
                                                 {"{severity}", a.severity}});
  std::size_t first = topic.find_first_not_of('/');
  topic = first == std::string::npos ? std::string()
                                     : topic.substr(first, topic.find_last_not_of('/') - first + 1);

  for (const std::string& id : a.destinationIds) {
    routing::Delivery* d = deliveries_ ? deliveries_(id) : nullptr;
    if (d == nullptr || dynamic_cast<adapter::TagServer*>(&d->Destination()) != nullptr) continue;
    adapter::Message m;
    m.routeId = "alarm:" + a.id;
    m.topic = topic;
    m.payload = *bytes;
    m.contentType = std::string(routing::kContentJson);
    m.time = t;
    if (a.topic.empty()) m.meta["defaultTopic"] = "true";
    d->Enqueue(std::move(m));
  }
}

int AlarmEngine::Acknowledge(std::string_view alarmId, std::string_view user) {
  Lines lines;
  int count = 0;
  {
    std::lock_guard lock(mu_);
    Time t = clock_.Now();
    for (Rule& rule : rules_) {
      if (!alarmId.empty() && rule.alarm.id != alarmId) continue;
      if (rule.state.acked) continue;
      rule.state.acked = true;
      rule.state.ackedBy = std::string(user);
      rule.state.ackedAt = t;
      Emit(rule, "acknowledged", rule.state.value, user, t, lines);
      ++count;
    }
  }
  Log(lines);
  return count;
}

std::vector<AlarmState> AlarmEngine::States() const {
  std::vector<AlarmState> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(rules_.size());
    for (const Rule& rule : rules_) out.push_back(rule.state);
  }
  std::stable_sort(out.begin(), out.end(), [](const AlarmState& x, const AlarmState& y) {
    bool xNeeds = x.active || !x.acked;
    bool yNeeds = y.active || !y.acked;
    if (xNeeds != yNeeds) return xNeeds;
    int xr = SeverityRank(x.severity);
    int yr = SeverityRank(y.severity);
    if (xr != yr) return xr < yr;
    return x.since.After(y.since);
  });
  return out;
}

}  // namespace tarveloquin::engine
