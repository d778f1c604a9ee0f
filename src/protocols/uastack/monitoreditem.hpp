// One monitored item of a subscription: what it watches, its filter and its queue of values
// waiting for the next notification message.
//
// Not thread-safe: its subscription's owner holds a lock around every call.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "protocols/uastack/subscriptionmessages.hpp"

namespace tarveloquin::protocols::uastack {

// The info bits a value gets when values were lost before it: a data value's info type and
// the overflow bit.
inline constexpr std::uint32_t kOverflowBits = 0x00000480;

class MonitoredItem {
 public:
  struct Settings {
    std::uint32_t clientHandle = 0;
    double samplingInterval = 0;
    std::uint32_t queueSize = 1;  // at least 1
    bool discardOldest = true;
    std::optional<DataChangeFilter> filter;  // values of the Value attribute only
    TimestampsToReturn timestamps = TimestampsToReturn::kBoth;
  };

  MonitoredItem(std::uint32_t id, ReadValueId item, MonitoringMode mode, Settings settings);

  std::uint32_t Id() const { return id_; }
  const ReadValueId& Item() const { return item_; }
  MonitoringMode Mode() const { return mode_; }
  const Settings& Current() const { return settings_; }

  // A new sample of the watched attribute: queued unless the item is disabled or the filter
  // finds no change from the last value queued. A value without a server timestamp gets
  // `serverTimestamp` (when not zero).
  void Offer(const DataValue& value, std::int64_t serverTimestamp = 0);
  // New settings; the queue is cut to the new size (oldest or newest dropped as discardOldest
  // says).
  void Modify(Settings settings);
  // A new mode; leaving Disabled takes `current` as a first sample, Disabled empties the queue.
  void SetMode(MonitoringMode mode, const std::optional<DataValue>& current);

  // Whether a notification is due: the item reports and has values queued.
  bool HasNotifications() const { return mode_ == MonitoringMode::kReporting && !queue_.empty(); }
  std::size_t Queued() const { return queue_.size(); }
  // Moves up to `max` queued values (0: all) to `out`, oldest first. Gives how many moved.
  std::size_t Take(std::vector<MonitoredItemNotification>& out, std::size_t max);

 private:
  bool Changed(const DataValue& value) const;
  void Push(DataValue value);

  // set at construction
  std::uint32_t id_;
  ReadValueId item_;

  MonitoringMode mode_;
  Settings settings_;
  std::deque<DataValue> queue_;
  std::optional<DataValue> last_;  // the last value that passed the filter
};

// Whether `v` holds a number a deadband can be applied to (a scalar or an array of numbers).
bool IsNumeric(const Variant& v);

}  // namespace tarveloquin::protocols::uastack
