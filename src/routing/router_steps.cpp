// The router's steps: sorting and compiling them, running the condition, expression and cast
// steps over each value, and the quality and destination events of catch steps.
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "routing/payload.hpp"
#include "routing/router.hpp"
#include "routing/steps.hpp"

namespace tarveloquin::routing {

namespace {

bool IsPreStep(const project::Step& s) {
  return s.type == "condition" || s.type == "expression" || s.type == "cast";
}

// The kind of a subject for a "changed" rule: integers and floats are all numbers.
tags::AnyValue::Kind SubjectKind(const tags::AnyValue& v) {
  using Kind = tags::AnyValue::Kind;
  const Kind k = v.GetKind();
  return k == Kind::kInt || k == Kind::kUint ? Kind::kDouble : k;
}

// Whether a "changed" rule sees a new subject: another kind (having none is a kind of its own),
// or the same kind and not equal.
bool SubjectChanged(const std::optional<tags::AnyValue>& last,
                    const std::optional<tags::AnyValue>& next) {
  if (last.has_value() != next.has_value()) return true;
  if (!last) return false;
  if (SubjectKind(*last) != SubjectKind(*next)) return true;
  return Changed(*last, *next, project::Deadband{}, DeadbandKind::kNone);
}

}  // namespace

Router::CompiledStep::CompiledStep() = default;
Router::CompiledStep::~CompiledStep() = default;
Router::CompiledStep::CompiledStep(CompiledStep&&) noexcept = default;
Router::CompiledStep& Router::CompiledStep::operator=(CompiledStep&&) noexcept = default;

void Router::CompileSteps(RouteState& rs) {
  for (std::size_t i = 0; i < rs.route.steps.size(); ++i) {
    const project::Step& s = rs.route.steps[i];
    if (IsPreStep(s)) {
      CompiledStep cs;
      cs.index = i;
      cs.step = s;
      if (s.type == "condition") {
        for (const project::Condition& c : s.conditions) {
          std::unique_ptr<RE2> re;
          if (c.op == "regex") {
            auto compiled = CompileRegex(c.value);
            if (compiled) re = std::move(*compiled);  // a pattern that fails never hits
          }
          cs.regex.push_back(std::move(re));
        }
      } else if (s.type == "expression") {
        auto compiled = transform::Compile(s.expression);
        if (compiled) {
          cs.expr = std::move(*compiled);
        } else {
          diag::Logf(logf_, "error",
                     "route {}: expression {} does not compile: {}; its values are dropped",
                     rs.route.name, base::Quote(s.expression), compiled.error().Message());
        }
      }
      rs.pre.push_back(std::move(cs));
    } else if (s.type == "catch") {
      rs.catchStep = s;  // a later catch step replaces an earlier one
    } else if (!IsPostStep(s)) {
      diag::Logf(logf_, "warning",
                 "route {}: step type {} is unknown to this runtime and is skipped", rs.route.name,
                 base::Quote(s.type));
    }
    // Post-steps are kept and run by the route's emitter.
  }
}

std::optional<tags::Value> Router::Shape(RouteState& rs, TagState& ts, const tags::Value& v) {
  auto found = Tag(v.tagId);
  const project::Tag none;
  const project::Tag& tag = found ? *found : none;
  tags::Value cur = v;
  auto drop = [&] {
    ts.DropShaped();
    return std::nullopt;
  };
  for (const CompiledStep& cs : rs.pre) {
    const std::string& type = cs.step.type;
    if (type == "condition") {
      if (!ConditionPasses(cs, tag, cur, rs, ts)) return drop();
      continue;
    }
    // Expressions and casts act on usable values only; others pass unchanged.
    if (!cur.quality.Usable()) continue;
    if (type == "expression") {
      std::optional<double> input = cur.Number();  // booleans as 1 or 0; finite numbers
      if (!cs.expr || !input) return drop();
      std::optional<double> result = Evaluate(rs, cs, *input);
      if (!result) return drop();
      cur.value = *result;
    } else {
      auto cast = CastValue(cur.value, cs.step.to);
      if (!cast) return drop();
      cur.value = std::move(*cast);
    }
  }
  ts.Keep().shaped = cur;
  return cur;
}

std::optional<double> Router::Evaluate(RouteState& rs, const CompiledStep& cs, double input) {
  // Other names are tags, read from the store: their stored value, not a shaped one.
  auto lookup = [&](std::string_view name) -> std::optional<double> {
    if (name == "value") return input;
    auto id = TagId(name);
    if (!id || !current_) return std::nullopt;
    auto v = current_(*id);
    if (!v || !v->quality.Usable()) return std::nullopt;
    return v->Number();
  };
  auto result = cs.expr->Eval(lookup);
  if (result) return *result;
  if (!rs.exprWarned) {
    rs.exprWarned = true;
    diag::Logf(logf_, "warning", "route {}: expression {}: {}; such values are dropped",
               rs.route.name, base::Quote(cs.step.expression), result.error().Message());
  }
  return std::nullopt;
}

bool Router::ConditionPasses(const CompiledStep& cs, const project::Tag& tag, const tags::Value& v,
                             RouteState& rs, TagState& ts) {
  const std::string& property = cs.step.property;
  std::optional<tags::AnyValue> subject;
  if (property == "tag") {
    subject = tags::AnyValue(tag.name.str());
  } else if (property == "device") {
    subject = tags::AnyValue(DeviceName(tag.source.deviceId));
  } else if (property == "quality") {
    subject = tags::AnyValue(v.quality.Text());
  } else if (property == "topic") {
    const std::string& topic = rs.route.topic;
    subject = tags::AnyValue(
        Expand(topic.empty() ? std::string_view("tarveloquin/{device}/{tag}") : topic, projectName_,
               &tag, DeviceName(tag.source.deviceId)));
  } else if (v.quality.Usable() && !v.value.IsNull()) {
    subject = v.value;  // a usable value without a reading has no subject either
  }

  const std::vector<project::Condition>& rules = cs.step.conditions;
  const auto port = cs.step.port;
  bool hitOther = false;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const project::Condition& rule = rules[i];
    bool hit;
    if (rule.op == "changed") {
      SeenSubjects& seenBy = ts.Keep().seen;
      auto seen = seenBy.find(cs.index);
      hit = seen == seenBy.end() || SubjectChanged(seen->second, subject);
      seenBy[cs.index] = subject;
    } else {
      hit = ConditionHit(rule.op, rule.value, rule.value2, cs.regex[i].get(), subject);
    }
    if (!hit) continue;
    if (port >= 0 && static_cast<std::size_t>(port) == i) return true;
    if (!cs.step.matchAll) return false;  // it left by another output
    hitOther = true;
  }
  // The Otherwise output.
  return !hitOther && port >= 0 && static_cast<std::size_t>(port) >= rules.size();
}

void Router::OnCatch(RouteState& rs, const tags::Value& v) {
  std::optional<tags::Quality> previous;
  {
    std::lock_guard lock(mu_);
    if (StateOf(rs, v) == nullptr) return;
    auto it = rs.seenQuality.find(v.tagId);
    if (it != rs.seenQuality.end()) {
      previous = it->second;
      it->second = v.quality;
    } else {
      rs.seenQuality.emplace(v.tagId, v.quality);
    }
  }
  if (previous ? *previous == v.quality : v.quality.Usable()) return;

  std::shared_ptr<const project::Tag> tag = SharedTag(v.tagId);
  if (!tag) return;
  const std::string& device = DeviceName(tag->source.deviceId);
  base::Json payload = base::Json::object();
  payload["device"] = device;
  if (!v.error.empty()) payload["error"] = v.error;
  payload["event"] = "quality";
  if (previous) payload["previous"] = previous->Text();
  payload["quality"] = v.quality.Text();
  payload["tag"] = tag->name;
  payload["timestamp"] = Timestamp(v.gatewayTimestamp);

  Outbound msg;
  const std::string& topic = rs.route.topic;
  msg.topic = Expand(topic.empty() ? std::string_view("tarveloquin/status/{device}/{tag}") : topic,
                     projectName_, tag.get(), device);
  msg.at = v.gatewayTimestamp;
  msg.key = v.tagId;
  msg.device = device;
  msg.tag = tag;
  msg.value = std::make_shared<const tags::Value>(v);
  rs.emitter->Send(std::move(msg), payload);
}

void Router::OnDeliveryFailure(std::string_view name, const base::Error& err) {
  const base::Time now = clock_.Now();
  for (auto& owned : routes_) {
    RouteState& rs = *owned;
    if (!rs.catchStep || rs.catchStep->scope != "flow" || !rs.emitter) continue;
    if (rs.delivery->Name() == name) continue;  // never to the failing destination itself
    base::Json payload = base::Json::object();
    payload["destination"] = std::string(name);
    payload["error"] = err.Message();
    payload["event"] = "destination";
    payload["timestamp"] = Timestamp(now);
    Outbound msg;
    const std::string& topic = rs.route.topic;
    msg.topic = Expand(topic.empty() ? std::string_view("tarveloquin/status/{device}") : topic,
                       projectName_, nullptr, name);
    msg.at = now;
    msg.key = "destination:" + std::string(name);
    msg.device = std::string(name);
    rs.emitter->Send(std::move(msg), payload);
  }
}

}  // namespace tarveloquin::routing
