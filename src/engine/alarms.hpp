// The alarm engine of a run: evaluates the project's alarm rules against the live tag values,
// with on and off delays, a deadband and acknowledgement, and reports every change to the alarm
// history, the log and the delivery workers of the destinations each rule names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "diag/log_fn.hpp"
#include "engine/alarm_history.hpp"
#include "project/project.hpp"
#include "tags/store.hpp"
#include "transform/expr.hpp"

namespace tarveloquin::routing {
class Delivery;
}

namespace tarveloquin::engine {

struct AlarmEngineLink;

inline constexpr base::Duration kAlarmTick = std::chrono::milliseconds(500);

// The state of one alarm rule as the management API shows it.
struct AlarmState {
  std::string alarmId;
  std::string name;
  std::string type;
  std::string severity;
  std::string device;  // empty for expression rules
  std::string tag;     // empty for expression rules
  bool active = false;
  bool acked = true;  // false from raising a rule that asks for acknowledgement until acknowledged
  base::Time since;   // when active last changed; zero until then
  base::Json value;   // what decided the last change, refreshed while active
  std::string message;
  std::string ackedBy;  // left out when empty
  base::Time ackedAt;   // always written; zero when not acknowledged

  bool operator==(const AlarmState&) const = default;
};

base::Json ToJson(const AlarmState& s);

// The run's delivery worker of a destination identifier, or null. It is called under the alarm
// engine's lock, so it must not wait for a lock that a caller of Close, Acknowledge or States may
// hold (a table fixed for the run, read without a lock, is the usual form).
using DeliveryLookup = std::function<routing::Delivery*(std::string_view destinationId)>;

// One per run. Every evaluation, acknowledgement and listing holds the engine's one lock; a
// change is written to the history and handed to the delivery workers under it (lock order: the
// alarm engine, then the history, then a worker's disk queue), and neither calls back in. Its log
// lines are written after the lock is released.
class AlarmEngine {
 public:
  // `project` is the running project (copied); `store`, `history`, `clock` and the workers the
  // lookup gives must outlive the engine. Rules that cannot be evaluated are left out (an
  // expression that does not compile is logged).
  AlarmEngine(const project::Project& project, tags::Store& store, AlarmHistory& history,
              DeliveryLookup deliveries, base::Clock& clock, diag::LogFn logf);
  ~AlarmEngine();  // closes
  AlarmEngine(const AlarmEngine&) = delete;
  AlarmEngine& operator=(const AlarmEngine&) = delete;

  // Starts the evaluator task, which evaluates every rule each 500 ms of the clock.
  void Start();
  // Ends the evaluator task and waits for it. Call it before the delivery workers stop. May be
  // called twice.
  void Close();

  // The tag value store's listener: evaluates the rules that read the value's tag, at the clock's
  // current time, on the calling task.
  void OnValue(const tags::Value& value);
  // A listener bound to this engine, for tags::Store::Subscribe.
  tags::Listener Listener();
  // Whether any rule follows a tag: the listener does nothing otherwise.
  bool Listens() const { return !byInput_.empty(); }

  // Evaluates every rule at `t`: one tick of the evaluator task.
  void EvaluateAll(base::Time t);

  // Acknowledges the unacknowledged rules of `alarmId` (every rule when it is empty) for `user`;
  // returns how many it acknowledged.
  int Acknowledge(std::string_view alarmId, std::string_view user);

  // Copies of every rule's state: first those that need attention (active or unacknowledged),
  // then by severity (critical, warning, info; an unknown severity counts as critical), then the
  // most recent change first; otherwise in the project's order.
  std::vector<AlarmState> States() const;

  // The number view of a value that alarms compare: numbers and booleans (1 or 0) as they are,
  // a text read as a decimal number; none for anything else and for NaN and infinities.
  static std::optional<double> Number(const tags::AnyValue& value);

 private:
  struct Rule {
    project::Alarm alarm;
    std::optional<transform::Expr> expr;
    std::vector<std::string> inputs;
    std::string device;
    std::optional<project::Tag> tag;
    AlarmState state;
    base::Time condSince;  // zero: not running
    base::Time okSince;
  };
  struct Condition {
    bool active = false;
    bool determined = false;
    base::Json value;
  };

  // Log lines of changes, written once the lock is released.
  using Lines = std::vector<std::pair<std::string, std::string>>;

  Condition ConditionOf(const Rule& rule) const;
  void Evaluate(Rule& rule, base::Time t, Lines& lines);
  std::string MessageOf(const Rule& rule, const base::Json& value) const;
  void Emit(const Rule& rule, std::string_view event, const base::Json& value,
            std::string_view user, base::Time t, Lines& lines);
  void Log(const Lines& lines) const;

  // Set at construction.
  const std::string projectName_;
  tags::Store& store_;
  AlarmHistory& history_;
  const DeliveryLookup deliveries_;
  base::Clock& clock_;
  const diag::LogFn logf_;
  std::unordered_map<std::string, std::string> idOf_;  // enabled tag name -> identifier
  std::unordered_map<std::string, std::vector<std::size_t>> byInput_;  // tag id -> rules

  const std::shared_ptr<AlarmEngineLink> link_;  // what bound listeners reach the engine by

  mutable std::mutex mu_;
  std::vector<Rule> rules_;  // guarded by mu_

  std::optional<base::Task> task_;  // used by Start and Close only
};

}  // namespace tarveloquin::engine
