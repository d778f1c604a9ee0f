// The WITS level 0 collector: takes the data system's stream of records from a TCP connection it
// dials (active role), from connections it accepts (passive role) or from a serial line, keeps
// the latest item of every code and hands each record to a callback. Each source reads on a task
// of its own; Close stops them all and waits, so no record arrives after it.
//
// Passive listening takes, when a host is set, only connections from the addresses it resolves
// to, at most four at once, and closes one that stays silent for five minutes; every accept and
// refusal is logged with the peer's address. The serial role holds its line of the run's table
// for the whole run; when the port stops delivering, Wait reports it so the owner reopens it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"
#include "platform/tcp.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/wits0/records.hpp"

namespace tarveloquin::protocols::wits0 {

inline constexpr std::uint16_t kDefaultPort = 1200;

struct Config {
  std::string role;  // "active" (default) or "passive"
  std::string mode;  // "tcp" or "serial"; "serial" when serialPort is set
  std::string host;  // active: the data system; passive: the only sender taken (any when empty)
  std::uint16_t port = 0;
  std::string listen;  // passive: ":" and port when empty
  std::string serialPort;
  int baud = 0;  // 9600 when 0
  std::string parity;
  base::Duration timeout{};      // the dial; 30 s when 0
  int maxConnections = 0;        // passive; 4 when 0
  base::Duration idleLimit{};    // passive: a silent connection is closed; 5 min when 0
  base::Duration redial{};       // active: the wait before dialling again; 1 s when 0
  base::Clock* clock = nullptr;  // the redial wait and the idle limit; the system clock when null
  std::shared_ptr<linkstream::Lines> lines;  // a table of its own when null
  diag::LogFn log;                           // accepts and refusals
};

Config WithDefaults(Config c);

struct Latest {
  Item item;
  base::Time at;
  bool seen = false;
};

struct Stats {
  std::int64_t records = 0;
  std::size_t codes = 0;
  base::Time lastSeen;
  std::optional<base::Error> lastErr;
};

class Collector {
 public:
  using OnRecord = std::function<void(const Record&)>;
  Collector(Config config, OnRecord onRecord);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts receiving by role and mode; the work runs on tasks of its own. "wits0: unknown role
  // \"x\" (use active, passive)", "wits0: listening on %s: ...", "wits0: opening serial port:
  // ...".
  base::Status Start();
  // Blocks until the context ends (no error) or the serial line stops delivering ("wits0: the
  // serial port stopped delivering data").
  base::Status Wait(const base::Context& ctx);

  Latest LatestOf(const std::string& code) const;
  std::vector<Item> Snapshot() const;
  Stats StatsOf() const;
  bool Connected() const;
  // The listener's address ("0.0.0.0:1200"), empty without one.
  std::string Addr() const;
  // Stops every task (the listener, each connection, the dialling, the serial reader) and waits
  // for them. Later calls do nothing.
  void Close();

 private:
  class SerialSide;

  void Ingest(Record&& r);
  void Source(int change, std::optional<base::Error> err);
  void SetErr(base::Error err);
  void Log(std::string_view level, const std::string& message) const;
  // Reads a TCP connection to its end; `idle` closes it after that long without data (counted
  // from `since` until the first data).
  base::Status ReadConn(const base::Context& ctx, platform::TcpConn& conn,
                        std::optional<base::Duration> idle, base::Instant since);
  void DialLoop(const base::Context& ctx);
  // One accepted connection's task; sets `done` (under mu_) as its last step.
  void ServeConn(const base::Context& ctx, platform::TcpConn& conn, const std::string& peer,
                 bool& done, base::Instant since);
  void AcceptLoop(const base::Context& ctx);
  bool Allowed(const base::Context& ctx, const std::string& peer);
  void SerialLoop(const base::Context& ctx);

  const Config cfg_;
  const OnRecord onRecord_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::map<std::string, Latest, std::less<>> latest_;  // guarded by mu_
  std::int64_t records_ = 0;                           // guarded by mu_
  base::Time lastSeen_;                                // guarded by mu_
  std::optional<base::Error> lastErr_;                 // guarded by mu_
  int sources_ = 0;                                    // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
  std::optional<base::Error> ended_;                   // guarded by mu_: the serial reader's end
  int accepted_ = 0;                                   // guarded by mu_: open connections
  struct ConnTask {
    std::unique_ptr<base::Task> task;
    std::shared_ptr<bool> done;  // guarded by mu_: the body has ended
  };
  std::vector<ConnTask> connTasks_;  // guarded by mu_
  base::Signal endedSignal_;

  platform::TcpListener ln_;
  std::string addr_;
  std::unique_ptr<SerialSide> serial_;
  std::unique_ptr<base::Task> main_;  // the dialling, accepting or serial-reading task
};

}  // namespace tarveloquin::protocols::wits0
