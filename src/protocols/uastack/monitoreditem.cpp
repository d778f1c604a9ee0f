#include "protocols/uastack/monitoreditem.hpp"

#include <cmath>
#include <variant>

namespace tarveloquin::protocols::uastack {

namespace {

std::optional<double> AsDouble(const Scalar& s) {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(v);
        } else {
          return std::nullopt;
        }
      },
      s);
}

bool NumericType(BuiltinType t) { return t >= BuiltinType::kSByte && t <= BuiltinType::kDouble; }

// Whether `a` and `b` differ by more than `deadband` in any element (a different shape counts
// as a change).
bool BeyondDeadband(const Variant& a, const Variant& b, double deadband) {
  if (a.type != b.type || a.values.size() != b.values.size()) return true;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    auto x = AsDouble(a.values[i]);
    auto y = AsDouble(b.values[i]);
    if (!x || !y) return !(a.values[i] == b.values[i]);
    if (std::fabs(*x - *y) > deadband) return true;
  }
  return false;
}

}  // namespace

bool IsNumeric(const Variant& v) { return NumericType(v.type); }

MonitoredItem::MonitoredItem(std::uint32_t id, ReadValueId item, MonitoringMode mode,
                             Settings settings)
    : id_(id), item_(std::move(item)), mode_(mode), settings_(std::move(settings)) {
  if (settings_.queueSize == 0) settings_.queueSize = 1;
}

bool MonitoredItem::Changed(const DataValue& value) const {
  if (!last_) return true;
  const DataValue& last = *last_;
  if (last.status.value_or(0) != value.status.value_or(0)) return true;
  auto trigger = settings_.filter ? settings_.filter->trigger : DataChangeTrigger::kStatusValue;
  if (trigger == DataChangeTrigger::kStatus) return false;
  if (last.value.has_value() != value.value.has_value()) return true;
  if (value.value) {
    bool deadband = settings_.filter && settings_.filter->deadbandType == DeadbandType::kAbsolute;
    bool differs = deadband
                       ? BeyondDeadband(*last.value, *value.value, settings_.filter->deadbandValue)
                       : !(*last.value == *value.value);
    if (differs) return true;
  }
  if (trigger == DataChangeTrigger::kStatusValueTimestamp)
    return last.sourceTimestamp != value.sourceTimestamp ||
           last.sourcePicoseconds != value.sourcePicoseconds;
  return false;
}

void MonitoredItem::Offer(const DataValue& value, std::int64_t serverTimestamp) {
  if (mode_ == MonitoringMode::kDisabled || !Changed(value)) return;
  last_ = value;
  DataValue v = value;
  if (!v.serverTimestamp && serverTimestamp != 0) v.serverTimestamp = serverTimestamp;
  auto ts = settings_.timestamps;
  if (ts == TimestampsToReturn::kServer || ts == TimestampsToReturn::kNeither) {
    v.sourceTimestamp.reset();
    v.sourcePicoseconds.reset();
  }
  if (ts == TimestampsToReturn::kSource || ts == TimestampsToReturn::kNeither) {
    v.serverTimestamp.reset();
    v.serverPicoseconds.reset();
  }
  Push(std::move(v));
}

void MonitoredItem::Push(DataValue value) {
  if (queue_.size() < settings_.queueSize) {
    queue_.push_back(std::move(value));
    return;
  }
  // A queue of one keeps the newest value without marking a loss.
  if (settings_.queueSize == 1) {
    queue_.back() = std::move(value);
    return;
  }
  if (settings_.discardOldest) {
    queue_.pop_front();
    queue_.push_back(std::move(value));
    // The value now first in the queue is the one after the lost one.
    queue_.front().status = queue_.front().status.value_or(0) | kOverflowBits;
  } else {
    queue_.back() = std::move(value);
    queue_.back().status = queue_.back().status.value_or(0) | kOverflowBits;
  }
}

void MonitoredItem::Modify(Settings settings) {
  if (settings.queueSize == 0) settings.queueSize = 1;
  settings_ = std::move(settings);
  while (queue_.size() > settings_.queueSize) {
    if (settings_.discardOldest) {
      queue_.pop_front();
    } else {
      queue_.pop_back();
    }
  }
}

void MonitoredItem::SetMode(MonitoringMode mode, const std::optional<DataValue>& current) {
  MonitoringMode old = mode_;
  mode_ = mode;
  if (mode == MonitoringMode::kDisabled) {
    queue_.clear();
    last_.reset();
    return;
  }
  if (old == MonitoringMode::kDisabled && current) Offer(*current);
}

std::size_t MonitoredItem::Take(std::vector<MonitoredItemNotification>& out, std::size_t max) {
  std::size_t n = 0;
  while (!queue_.empty() && (max == 0 || n < max)) {
    out.push_back({settings_.clientHandle, std::move(queue_.front())});
    queue_.pop_front();
    ++n;
  }
  return n;
}

}  // namespace tarveloquin::protocols::uastack
