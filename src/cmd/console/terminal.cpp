#include "cmd/console/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <utility>

#include "base/text.hpp"
#include "cmd/console/options.hpp"

namespace tarveloquin::cmd::console {

namespace {

// Set once before a command runs, then only read: no lock needed.
std::unique_ptr<Ui>& CurrentUiSlot() {
  static std::unique_ptr<Ui> ui = std::make_unique<TextUi>();
  return ui;
}

std::atomic<bool> pauseOnFailure{false};

// The innermost BeforeFailure of this thread.
thread_local BeforeFailure* beforeFailure = nullptr;

void WriteTo(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

enum class Read { kLine, kEnd, kTooLong };

// One line without its line break; kEnd at the end of input with nothing read, kTooLong once the
// line holds more than kMaxAnswer bytes.
Read ReadLine(std::FILE* in, std::string& line) {
  line.clear();
  for (;;) {
    int c = std::fgetc(in);
    if (c == EOF) return line.empty() ? Read::kEnd : Read::kLine;
    if (c == '\n') return Read::kLine;
    line.push_back(static_cast<char>(c));
    if (line.size() > kMaxAnswer) return Read::kTooLong;
  }
}

}  // namespace

void TextUi::Banner(std::string_view text) { WriteTo(stdout, fmt::format("{}\n", text)); }

void TextUi::Step(std::string_view text) { WriteTo(stdout, fmt::format("\n▸ {}\n", text)); }

void TextUi::Note(std::string_view text) { WriteTo(stdout, fmt::format("  {}\n", text)); }

void TextUi::Fail(std::string_view text) {
  std::fflush(stdout);
  WriteTo(stderr, fmt::format("\n  ✗ {}\n", text));
  if (PauseOnFailure()) Pause();
}

bool TextUi::Finished(std::string_view) { return false; }

Ui& CurrentUi() { return *CurrentUiSlot(); }

void SetUi(std::unique_ptr<Ui> ui) { CurrentUiSlot() = std::move(ui); }

void SetPauseOnFailure() { pauseOnFailure.store(true); }

bool PauseOnFailure() { return pauseOnFailure.load(); }

int RunCommand(const std::function<int()>& body) {
  try {
    return body();
  } catch (const Failed&) {
    return kExitFailure;
  }
}

BeforeFailure::BeforeFailure(std::function<void()> first)
    : first_(std::move(first)), outer_(std::exchange(beforeFailure, this)) {}

BeforeFailure::~BeforeFailure() { beforeFailure = outer_; }

void FailText(std::string_view text) {
  for (BeforeFailure* g = beforeFailure; g != nullptr; g = g->outer_) {
    if (auto first = std::exchange(g->first_, nullptr)) {
      try {
        first();
      } catch (...) {
        // The failure is reported all the same.
      }
    }
  }
  CurrentUi().Fail(text);
  throw Failed(std::string(text));
}

void StepText(std::string_view text) { CurrentUi().Step(text); }

void NoteText(std::string_view text) { CurrentUi().Note(text); }

std::string TooLongAnswer() {
  return fmt::format("an answer longer than {} bytes was not taken", kMaxAnswer);
}

std::string Prompt(std::string_view label, std::FILE* in, std::FILE* out) {
  WriteTo(out, label);
  std::string line;
  if (ReadLine(in, line) == Read::kTooLong) FailText(TooLongAnswer());
  return std::string(base::TrimSpace(line));
}

bool Confirm(std::string_view question, bool def, std::FILE* in, std::FILE* out) {
  WriteTo(out, question);
  std::string line;
  const Read read = ReadLine(in, line);
  if (read == Read::kTooLong) FailText(TooLongAnswer());
  if (read == Read::kEnd) return def;
  std::string answer(base::TrimSpace(line));
  if (answer.empty()) return def;
  answer = base::AsciiLower(answer);
  return answer == "y" || answer == "yes";
}

bool IsTerminal(std::FILE* file) { return ::isatty(::fileno(file)) == 1; }

void Pause(std::FILE* in, std::FILE* out) {
  // The terminal's session is ours: it was opened for this program (a terminal window started
  // on it), not for a shell the user typed the command into.
  const int fd = ::fileno(in);
  if (::isatty(fd) != 1 || ::tcgetsid(fd) != ::getpid()) return;
  WriteTo(out, "\nPress Enter to close this window.");
  std::string line;
  ReadLine(in, line);
}

std::unique_ptr<platform::StopSignals> UntilInterrupt() {
  return std::make_unique<platform::StopSignals>(std::initializer_list<int>{SIGINT, SIGTERM});
}

}  // namespace tarveloquin::cmd::console
