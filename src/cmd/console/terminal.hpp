// How the console talks to its user: the progress interface Ui with its terminal form, and the
// small terminal functions every command uses.
//
// A failure unwinds: Fail reports through the current Ui and throws Failed, which RunCommand
// turns into the exit status 1 at the command's top. Nothing here ends the process.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/stop_signals.hpp"

namespace tarveloquin::cmd::console {

// The front end of a command's progress. The process holds one (Current), chosen before the
// command runs and kept until it ends; every call comes from the command's task.
class Ui {
 public:
  virtual ~Ui() = default;
  // The command's title line.
  virtual void Banner(std::string_view text) = 0;
  // The failure that ends the command; the caller unwinds after it returns.
  virtual void Fail(std::string_view text) = 0;
  // Asked once an install has succeeded, with the runtime's web address: true when the front end
  // shows the result itself and the caller returns at once.
  virtual bool Finished(std::string_view url) = 0;
  // One line of detail.
  virtual void Note(std::string_view text) = 0;
  // Opens a stage.
  virtual void Step(std::string_view text) = 0;
};

// The terminal: banner, stages and notes on standard output, the failure on standard error
// (followed by Pause when the pause-on-failure flag is set).
class TextUi final : public Ui {
 public:
  void Banner(std::string_view text) override;
  void Fail(std::string_view text) override;
  bool Finished(std::string_view url) override;
  void Note(std::string_view text) override;
  void Step(std::string_view text) override;
};

// The process's current Ui: TextUi until replaced (before any command runs).
Ui& CurrentUi();
void SetUi(std::unique_ptr<Ui> ui);

// From now on a failure pauses before the program ends (the uninstaller sets it). It never goes
// back.
void SetPauseOnFailure();
bool PauseOnFailure();

// Thrown by Fail once the Ui has reported the failure.
class Failed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs a command body: its return value, or kExitFailure when it failed.
int RunCommand(const std::function<int()>& body);

[[noreturn]] void FailText(std::string_view text);

// While it lives, a failure reported on this thread first runs `first` (once): what the failure
// leaves behind is undone and said before the failure itself, which ends a window's progress.
class BeforeFailure {
 public:
  explicit BeforeFailure(std::function<void()> first);
  ~BeforeFailure();
  BeforeFailure(const BeforeFailure&) = delete;
  BeforeFailure& operator=(const BeforeFailure&) = delete;

 private:
  friend void FailText(std::string_view text);
  std::function<void()> first_;
  BeforeFailure* outer_;
};

void StepText(std::string_view text);
void NoteText(std::string_view text);

template <typename... Args>
[[noreturn]] void Fail(fmt::format_string<Args...> format, Args&&... args) {
  FailText(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Step(fmt::format_string<Args...> format, Args&&... args) {
  StepText(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Note(fmt::format_string<Args...> format, Args&&... args) {
  NoteText(fmt::format(format, std::forward<Args>(args)...));
}

// The longest answer a question takes, in bytes. A longer one ends the command (TooLongAnswer)
// once that many bytes are read; the rest of the input is left unread.
inline constexpr std::size_t kMaxAnswer = 4096;
// "an answer longer than 4096 bytes was not taken".
std::string TooLongAnswer();

// Writes `label` without a line break and reads one line: the line without the white space
// around it; empty at the end of input.
std::string Prompt(std::string_view label, std::FILE* in = stdin, std::FILE* out = stdout);

// Writes `question` and reads one line: `def` for an empty answer or the end of input, otherwise
// true exactly when the trimmed, lower-cased answer is "y" or "yes".
bool Confirm(std::string_view question, bool def, std::FILE* in = stdin, std::FILE* out = stdout);

// Whether `file` is an interactive terminal.
bool IsTerminal(std::FILE* file);

// When this process leads its terminal's session (the terminal was opened for it, and closes
// with it): writes "\nPress Enter to close this window." and waits for one line. Otherwise, as in
// a shell, it does nothing.
void Pause(std::FILE* in = stdin, std::FILE* out = stdout);

// Takes SIGINT and SIGTERM: the returned object's Stopped() is done at the first; later ones are
// absorbed. Call it while the process has one thread; keep the object while waiting.
std::unique_ptr<platform::StopSignals> UntilInterrupt();

}  // namespace tarveloquin::cmd::console
