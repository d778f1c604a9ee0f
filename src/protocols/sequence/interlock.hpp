// The device interlock: only one sequence or script run at a time drives a device. A run takes all
// of its target devices before its work and gives them back when it ends; a command that may not
// wait asks who holds them instead. One interlock serves every sequence and script of a project
// run; the program files a new one in each run's source services.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace tarveloquin::protocols::sequence {

// Safe for use from any task at once:
// - devices are taken all together or not at all, so two runs with overlapping device lists never
//   block each other halfway;
// - a release wakes every waiter; the first that then finds all of its devices free takes them,
//   the others wait for the next release (no queue, no order among waiters);
// - a waiter whose context stops (or whose deadline passes) wakes and holds nothing;
// - the lock is held only for the table, never while waiting or calling the on-wait function.
// A holder is the device name of the node whose run holds the devices, compared exactly.
class Interlock {
 public:
  // Called once, with the holder's name, when an Acquire first has to wait.
  using OnWait = std::function<void(std::string_view holder)>;

  // Takes every device of `devices` for `name`, waiting while any of them is held. True when they
  // were taken; false when `ctx` ended first (nothing is then held for `name`). `onWait` may be
  // empty; it is called on the caller's task, at most once per call, and only the first holder
  // found is reported.
  bool Acquire(const base::Context& ctx, const std::vector<std::string>& devices,
               std::string_view name, const OnWait& onWait = {});
  // The holder of the first held device of `devices`, in list order; empty when none is held.
  std::string Holder(const std::vector<std::string>& devices) const;
  // Gives the devices back (a device not held is passed over) and wakes every waiter.
  void Release(const std::vector<std::string>& devices);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::string, std::string, std::less<>> held_;  // device to holder; guarded by mu_
  std::uint64_t releases_ = 0;  // counts releases, so a waiter sees one it slept through; mu_
};

// A new interlock with nothing held.
std::shared_ptr<Interlock> NewInterlock();

}  // namespace tarveloquin::protocols::sequence
