// The serial lines a run's drivers share. Several devices on one port (a multi-drop line) take
// the same Line from the run's Lines table, keyed by the port's name; the first take fixes the
// line settings and a take with other settings fails, naming both. Each exchange holds the line
// (Line::Do) from its request through its reply and any repeats, so the traffic of two stations
// never interleaves. The port opens on the first exchange; the last user's release closes it, and
// a take of that port waits until the close has ended, so a new line never meets the old one's
// open port.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/serial.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "sources/exchange_lock.hpp"
#include "sources/services.hpp"

namespace tarveloquin::protocols::linkstream {

// "9600 8N1": a line's settings as they read in errors and status.
std::string SettingsText(const platform::SerialSettings& s);

// What an exchange on a held line works with. The line tells by itself when an exchange left it
// out of step (a frame written and no reply Answered, see Stream): the next exchange (of any
// device on the line) first waits for the line to go quiet. Setting `drop` says the client gives
// its hold back (its poller backs off); the line sets it by itself when the device did not
// answer (Stream::NotAnswered), whatever the client made of the silence. The port stays open
// for the other devices; only a port that failed itself (Stream::Broken) is closed, and the next
// exchange opens it again.
//
// `lateNamed` (for an exchange given a station, see Line::Do): the answer the exchange may still
// get late names its station, or can never pass for another exchange's reply. A client whose
// replies carry no station clears it when it left unanswered a request whose answer could (a
// data block): then every exchange on the line waits for the line to settle.
//
// `spoke` (for an exchange given a station): the station sent a whole frame that checks but does
// not answer the request (another count, function or station). It will not answer this request
// any more: the line's other stations go on after the inter-frame gap, while this one still waits
// out its late answer before its own next exchange.
struct LineHold {
  Stream& stream;
  Reader& reader;
  bool drop = false;
  bool lateNamed = true;
  bool spoke = false;
};

// How an exchange on a line ended, for its client (see Line::Do).
//
// A device is heard only by a reply that answered its frame (Stream::Replied): one that names it,
// or, for a client whose replies name no station, one that checked within its time-out; a
// refusal is such a reply. Anything else after its frame is silence for the line's rule (see
// Lines::Note): no byte at all, a garbled reply, noise, or a late reply (its own after its
// time-out, or another station's that reached its exchange). Each keeps the others waiting as a
// silence does.
struct LineOutcome {
  bool gaveBack = false;  // the client gives its hold back (LineHold::drop)
  // A reply answered the exchange's frame: the device is there, and its silences in a row start
  // again.
  bool answered = false;
  // The device was not heard (above): how long it kept the line's other devices waiting at most
  // (its exchange and the whole settle after it); zero otherwise.
  base::Duration silentCost{};
  // Another client holds the line too (a device of one client, such as a unit of a Modbus bus,
  // finds its neighbours by the devices the table has seen on the port; see Lines::Note).
  bool shared = false;
};

// What a device held back after its silences (see Lines::HeldBack) is told, after its name.
inline constexpr std::string_view kHeldBackText =
    "the device did not answer; the line's other devices have their turn first";

// A device not heard twice in a row (see LineOutcome) is asked again on a shared line only once the
// others have had this many times what its silence cost them, so it takes at most a tenth of the
// line whatever its time-out, its repeats and its back-off (see StreamOrLine::Run); one silence
// after an answer (a lost frame) costs it nothing more than its poller's reconnect.
inline constexpr int kSilentShare = 9;

class Lines;

class Line {
 public:
  using Exchange = std::function<base::Status(LineHold&)>;

  Line(std::string port, const platform::SerialSettings& settings, Lines& lines)
      : port_(std::move(port)), settings_(settings), lines_(lines) {}
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Runs one exchange holding the line, opening the port first when it is closed. Waiting for
  // the line ends with the context: "<port>: waiting for the line: <cause>". An open failure is
  // returned as the opener gives it. A line its last user released opens nothing again:
  // "serial port <port> was released" (take the port anew).
  //
  // `station`: the station the exchange addresses, given only by a client that never takes
  // another station's late answer for its own (its replies name the station, or the late answers
  // it could meet fail its checks). When such an exchange leaves the line out of step and its
  // late answer is named (LineHold::lateNamed), only that station waits for the settle time
  // before its next exchange (outside the line, so the others go on once the line has been quiet
  // for QuietForOthers); an exchange without a station waits for every station's. A late answer
  // that is not named makes every exchange on the line settle it first. A wait the context cannot
  // outlast fails at once with a time-out: "<port>: the line settles until a late answer can no
  // longer come". `outcome`, when given, tells how the exchange ended.
  base::Status Do(const base::Context& ctx, const Exchange& exchange,
                  std::optional<int> station = std::nullopt, LineOutcome* outcome = nullptr);
  // Opens the port when it is closed, sending nothing.
  base::Status Ensure(const base::Context& ctx);

  const std::string& Port() const { return port_; }
  const platform::SerialSettings& Settings() const { return settings_; }
  // The port is open (for status; it may close right after).
  bool Open();
  // More than one user holds the line.
  bool Shared();

 private:
  friend class Lines;
  void CloseLine();           // waits for a running exchange
  base::Status OpenLocked();  // under mu_

  const std::string port_;
  const platform::SerialSettings settings_;
  Lines& lines_;

  sources::ExchangeLock mu_;
  std::unique_ptr<Stream> stream_;  // guarded by mu_
  std::unique_ptr<Reader> reader_;  // guarded by mu_
  bool released_ = false;           // guarded by mu_

  int users_ = 0;  // guarded by the table's lock
};

class Lines {
 public:
  using Opener = std::function<base::Result<std::unique_ptr<Stream>>(
      std::string_view port, const platform::SerialSettings& settings)>;

  // Tests open pseudo terminals or fakes through `open`, and hold devices back on a fake `clock`
  // (the system's when null).
  explicit Lines(Opener open = OpenSerial, base::Clock* clock = nullptr)
      : open_(std::move(open)), clock_(clock != nullptr ? *clock : base::SystemClock()) {}
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // The line of `port`, with one more user. Another user holding the port with other settings
  // fails with "serial port %s is already in use with %s; all devices on one port must use the
  // same line settings (this device has %s)".
  base::Result<std::shared_ptr<Line>> Take(std::string_view port,
                                           const platform::SerialSettings& settings);
  // Drops one user; the last one closes the port. A null line is ignored.
  void Release(const std::shared_ptr<Line>& line);
  // How many ports are taken.
  std::size_t Size();
  // The rule for a device that is not heard (see LineOutcome), for every client of a line: Note
  // records how an exchange of the device `who` of `port` ended (its client's words for it, so a
  // new client of the device finds it again); after two silences in a row on a line shared with
  // another client or another device seen on the port, HeldBack says it is not asked again
  // before the others have had kSilentShare times what its silences cost them. An answer
  // forgets its silences.
  void Note(std::string_view port, std::string_view who, const LineOutcome& outcome);
  bool HeldBack(std::string_view port, std::string_view who);
  // Until when the device is held back; noting a silence that cost the others `cost`, and an
  // answer.
  base::Instant SilentUntil(std::string_view port, std::string_view who);
  void NoteSilent(std::string_view port, std::string_view who, base::Duration cost);
  void NoteAnswer(std::string_view port, std::string_view who);
  // A station of `port` whose exchange left the line out of step may still answer late (see
  // Line::Do): a frame that names another station than the one asked may then be that answer.
  bool LateAnswerDue(std::string_view port);

 private:
  friend class Line;

  const Opener open_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Line>, std::less<>> lines_;  // guarded by mu_
  std::map<std::string, int, std::less<>> closing_;                  // guarded by mu_
  // The quiet time owed by ports that closed while out of step: the next open settles first.
  std::map<std::string, base::Duration, std::less<>> unsettled_;  // guarded by mu_
  // Per port, until when a station whose exchange left the line out of step may still answer
  // late, and the latest of those times (for exchanges that name no station). Kept by the table,
  // so a port its last user gave back and took again still waits.
  struct Late {
    std::map<int, base::SteadyTime> of;
    base::SteadyTime all{};
  };
  std::map<std::string, Late, std::less<>> late_;  // guarded by mu_
  // By port and device: the silences of a device in a row, and until when it is not asked again;
  // every device seen on a port has its record, until the port's last user releases it.
  struct Silent {
    int inRow = 0;
    base::Instant until{};
  };
  std::map<std::pair<std::string, std::string>, Silent, std::less<>> silent_;  // guarded by mu_
  // By port: when the turn of its last held-back silence ends (see NoteSilent).
  std::map<std::string, base::Instant, std::less<>> silentTurn_;                 // guarded by mu_
  void NoteSilentLocked(Silent& s, std::string_view port, base::Duration cost);  // mu_ held
  base::SteadyTime LateUntil(std::string_view port, std::optional<int> station);
  void NoteLate(std::string_view port, int station, base::SteadyTime until);
  std::condition_variable closed_;
};

// The process's table: every serial port of the process is one line of it, whatever opens it
// (the serial drivers of every run, the Modbus buses, a connection test), so two users of one
// port never open it twice.
std::shared_ptr<Lines> ProcessLines();
// Files the process's table in a run's services unless a table is there: the run service of
// every serial driver, so the drivers of one run, and the Modbus buses, share it.
void FileLines(sources::Services& services);
// The table filed in `services`; a driver built without the engine (tests, tools) gets a new one
// of its own.
std::shared_ptr<Lines> LinesOf(const sources::Services& services);

// A user's hold on a line for as long as it lives: taken at construction, released at the end.
class LineUser {
 public:
  LineUser(std::shared_ptr<Lines> lines, std::shared_ptr<Line> line)
      : lines_(std::move(lines)), line_(std::move(line)) {}
  ~LineUser() {
    if (lines_) lines_->Release(line_);
  }
  LineUser(const LineUser&) = delete;
  LineUser& operator=(const LineUser&) = delete;
  Line& operator*() const { return *line_; }
  Line* operator->() const { return line_.get(); }

 private:
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<Line> line_;
};

}  // namespace tarveloquin::protocols::linkstream
