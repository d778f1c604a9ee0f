// The supervisor inside the service: keeps one screen helper running in the active desktop
// session, as that session's user; restarts it with growing pauses when it ends at once, and
// kills it when its session goes, another session takes its place, or the screen is switched
// off. Sessions and processes come through two small interfaces (logind and StartProcess on this
// system; fakes in the tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::screen {

// A started helper.
class Proc {
 public:
  virtual ~Proc() = default;
  // The exit code once it has ended (or was killed); none while it runs.
  virtual std::optional<int> Exited() = 0;
  // Ends it without waiting; nothing once it has ended.
  virtual void Kill() = 0;
};

struct DesktopSession {
  std::string id;    // the session's identifier
  std::string user;  // its user's name; empty when unknown
};

// Where helpers can be started.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // The session a helper should run in, if any.
  virtual std::optional<DesktopSession> Active() = 0;
  virtual base::Result<std::unique_ptr<Proc>> Start(const DesktopSession& session) = 0;
};

struct SupervisorOptions {
  Sessions* sessions = nullptr;
  // Whether a helper is connected to the relay now; false when empty.
  std::function<bool()> connected;
  // Whether helpers may run now (remote access allowed and the screen switched on); true when
  // empty. When it answers false the helper is killed and none is started.
  std::function<bool()> allowed;
  // The runtime's logger (level, message); nothing when empty.
  std::function<void(std::string_view level, std::string_view message)> logf;
  base::Duration every{};        // the pass period; 5 s when 0 or less
  base::Duration minBackoff{};   // 5 s when 0 or less
  base::Duration maxBackoff{};   // 300 s when 0 or less
  base::Clock* clock = nullptr;  // the system clock when null
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions options);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // One pass at once and one every `every` until ctx ends; then kills its helper.
  void Run(const base::Context& ctx);
  // One pass of the loop.
  void Pass();
  // Kills the current helper, if any.
  void Stop();

 private:
  struct Current {
    std::unique_ptr<Proc> proc;
    DesktopSession session;
    base::Instant started;
  };
  base::Duration Pause() const;
  void Log(std::string_view level, std::string_view message);

  SupervisorOptions o_;
  base::Clock& clock_;
  std::optional<Current> current_;
  std::optional<base::Instant> lastAttempt_;
  int failures_ = 0;
  std::string lastFailure_;
};

}  // namespace tarveloquin::screen
