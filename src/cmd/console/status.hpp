// The console's home screen (`console`, `status`) and its pieces: the reading of the runtime's
// event stream, one status frame fetched from it, the diagnosis of what the frame shows, the
// one-line summary, and the web view's address opened in a browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/console/options.hpp"
#include "platform/http_client.hpp"

namespace tarveloquin::platform {
class Process;
}  // namespace tarveloquin::platform

namespace tarveloquin::cmd::console {

class Client;
struct ConsoleState;

// The longest line of the event stream (without its line feed); a longer one is a read failure.
inline constexpr std::size_t kMaxEventLine = std::size_t{1} << 20;

// Splits an event stream's body into lines (a line feed ends one, a carriage return before it is
// dropped) and keeps the current event: "event: " names it, "data: " carries its data, every
// other line is passed over. The current event starts empty.
class EventLines {
 public:
  // Takes one data line with the current event; false stops the reading.
  using OnData = std::function<bool(std::string_view event, std::string_view data)>;
  enum class Outcome { kMore, kStopped, kTooLong };

  // The next piece of the body.
  Outcome Feed(std::string_view chunk, const OnData& onData);
  // The end of the body: a last line without a line feed still counts.
  Outcome Finish(const OnData& onData);

 private:
  Outcome Line(std::string_view line, const OnData& onData);

  std::string partial_;
  std::string event_;
};

// The text of a too long line, as a read failure.
inline constexpr std::string_view kLineTooLong = "an event stream line is longer than 1 MiB";

// Reads the event stream at `url` through `http` and hands each data line to `onData` until it
// says stop or the body ends. The answer's status is returned (nothing read unless it is 200); a
// transport failure, a too long line or a body that broke off is the error.
base::Result<int> ReadEvents(platform::HttpClient& http, const base::Context& ctx,
                             const std::string& url, const EventLines::OnData& onData);

struct DeviceFrame {
  std::string deviceId;
  std::string state;  // "connected" when it answers
  std::string lastError;
  std::int64_t tags = 0;
};

struct DestinationStatus {
  std::string state;
  std::string lastError;
};

struct DestinationFrame {
  std::string name;
  std::string type;
  std::string status;  // the status object as JSON text, decoded on use

  // The decoded status; empty state and error when it does not decode.
  DestinationStatus Decoded() const;
};

// What the console reads of a status event: the member "runtime" of its data.
struct StatusFrame {
  std::string state;
  std::string projectName;
  std::vector<DeviceFrame> devices;
  std::vector<DestinationFrame> destinations;
  std::uint64_t published = 0;
  std::uint64_t pollErrors = 0;
  std::uint64_t destinationErrors = 0;
  std::int64_t activeTags = 0;
};

// Decodes a status event's data into `frame`; on an error the frame keeps what decoded.
base::Status DecodeStatusFrame(std::string_view data, StatusFrame& frame);

// Local hours, minutes and seconds: "09:05:03".
std::string TimeOfDay(base::Time t);

// The one-line summary at `now` (local hours, minutes and seconds first, then a blank).
std::string StatusLine(const StatusFrame& frame, base::Time now);

// The data of the first frame of `event` among the lines of `body` as pieces arrive: feed it
// through ReadEvents, then ask Result.
class FirstFrame {
 public:
  explicit FirstFrame(std::string event) : event_(std::move(event)) {}
  bool operator()(std::string_view event, std::string_view data);
  // The data, or the error: `readError` when the body ended with one, otherwise "the stream ended
  // before a %s frame".
  base::Result<std::string> Result(const base::Status& readError) const;

 private:
  std::string event_;
  std::string data_;
  bool found_ = false;
};

// One status frame from the runtime's event stream (6 s in all).
base::Result<StatusFrame> StatusOnce(const Client& client, const base::Context& ctx);

struct Problem {
  std::string what;
  std::string check;
  bool operator==(const Problem&) const = default;
};

// The diagnoses of a frame, in the order of the checks. `statusError` is StatusOnce's error text
// (empty: the frame was read); `portal` is the design portal's address for the texts that name it.
std::vector<Problem> Problems(bool serviceRuns, std::string_view statusError,
                              const StatusFrame& frame, std::string_view portal);

// Collects the end of a started program in a detached task of its own, then hands its exit status
// to `ended` when set.
void ReapInBackground(std::shared_ptr<platform::Process> process,
                      std::function<void(int status)> ended = {});

inline constexpr std::string_view kConsoleLogFolder = "veltrane-console";
inline constexpr std::string_view kConsoleLogName = "console.log";
inline constexpr std::string_view kConsoleLogOld = "console.log.1";
inline constexpr std::uintmax_t kConsoleLogMax = 1 << 20;

// The folder of the console's own log: veltrane-console in $XDG_STATE_HOME (else in
// ~/.local/state); empty when neither is known.
std::string ConsoleLogFolder();

// The console's own log, where what the programs it starts say goes instead of the console's
// screen: console.log in ConsoleLogFolder(), the folder made with mode 0700 and the log opened
// (made) here; /dev/null when neither is known, the folder cannot be made or the log cannot be
// written. A log of kConsoleLogMax bytes or more is moved to console.log.1 first (replacing it),
// so the two stay below twice that size; a full log that cannot be moved gives /dev/null.
std::string ConsoleLogFile();

// Appends `text` to the console's log `log` (a path ConsoleLogFile gave). A text that would take
// it past kConsoleLogMax moves it to console.log.1 first, so the cap holds as the log is written;
// when it cannot be moved the text is dropped.
void AppendConsoleLog(const std::string& log, std::string_view text);

// Starts the default browser's opener with `url` (no shell; `opener`, "xdg-open", found on PATH)
// and waits up to 3 s: an opener that cannot be started, or ends within that time with a failure,
// is the error. Its end is collected in the background afterwards. What it and the browser it
// starts write reaches ConsoleLogFile() through a pipe, by AppendConsoleLog, for as long as this
// program runs.
base::Status OpenBrowser(const std::string& url, const std::string& opener = "xdg-open");

// A graphical desktop is there: DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool HasDesktop();

// Notes the web view's address and opens it unless --no-browser, only while this installation's
// gateway runs (`runs`, else GatewayRunsNow): otherwise it says the gateway is not running, and
// shows and opens nothing. With `exitOnFailure` a gateway that does not run or a browser that
// cannot be opened fails the command.
void OpenWebView(bool exitOnFailure, const Options& o, const ConsoleState& st,
                 const std::function<base::Status(const std::string&)>& openBrowser = {},
                 std::optional<bool> runs = std::nullopt);

// What the home screen takes from around it (replaced in tests).
struct ConsoleEnv {
  std::string portal;  // the design portal's address
  std::function<base::Status(const std::string&)> openBrowser;
  // The live view until `until` is done.
  std::function<void(const Client&, const base::Context& until)> liveView;
  base::Clock* clock = &base::SystemClock();
};

ConsoleEnv DefaultConsoleEnv();

// The home screen: service, gateway, what to check, the log, the web view, and with `follow` the
// live log until Ctrl-C.
int Console(bool follow, const Options& o, const ConsoleEnv& env);

}  // namespace tarveloquin::cmd::console
