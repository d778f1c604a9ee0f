// Waiting on a Context alone: for a task whose work runs elsewhere until it is told to stop.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.hpp"

namespace tarveloquin::base {

// Blocks until `ctx` is done: stopped, or past its deadline.
inline void AwaitDone(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  if (auto deadline = ctx.Deadline()) {
    cv.wait_until(lock, ctx.Token(), *deadline, [] { return false; });
  } else {
    cv.wait(lock, ctx.Token(), [] { return false; });
  }
}

}  // namespace tarveloquin::base
