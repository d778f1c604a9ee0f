// A test program over the console's library: the tests start it in a terminal (tmux) or as a
// child, where the real commands that ask questions or wait for Ctrl+C do not exist yet.
//   confirm QUESTION y|n   the answer: "answer: yes" or "answer: no"
//   prompt LABEL           the line read: "read: [text]"
//   interrupt              "waiting", then after Ctrl+C "interrupted"; then reads a line (later
//                          signals are absorbed meanwhile) and says "done"
//   pause                  Pause, then "after pause"
//   fail                   a failure with pause-on-failure set
//   runtime                what LoadRuntime finds
//   bundle [PATH]          what FindBundle finds
// Each ends with "[exit N]"; in a terminal the program then stays until its input ends.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/console/options.hpp"
#include "cmd/console/runtime.hpp"
#include "cmd/console/terminal.hpp"

namespace {

namespace console = tarveloquin::cmd::console;

void Say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int Probe(const std::vector<std::string>& args) {
  const std::string what = args.empty() ? "" : args[0];
  if (what == "confirm" && args.size() == 3) {
    bool yes = console::Confirm(args[1], args[2] == "y");
    Say(yes ? "answer: yes\n" : "answer: no\n");
    return 0;
  }
  if (what == "prompt" && args.size() == 2) {
    Say("read: [" + console::Prompt(args[1]) + "]\n");
    return 0;
  }
  if (what == "interrupt") {
    auto interrupt = console::UntilInterrupt();
    Say("waiting\n");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, interrupt->Stopped().Token(), [] { return false; });
    Say("interrupted\n");
    console::Prompt("");
    Say("done\n");
    return 0;
  }
  if (what == "pause") {
    console::Pause();
    Say("after pause\n");
    return 0;
  }
  if (what == "fail") {
    console::SetPauseOnFailure();
    return console::RunCommand([]() -> int { console::Fail("it broke: {}", 42); });
  }
  if (what == "runtime") {
    return console::RunCommand([] {
      auto p = console::LoadRuntime();
      if (!p) console::Fail("{}", p.error().Message());
      Say("version " + p->runtime.version + "\ntarget " + p->runtime.target + "\nfile " +
          p->runtime.file + "\nbytes " + p->runtimeBytes + "\npath " + p->runtimePath +
          "\nsource " + p->runtimeSource + "\n");
      return 0;
    });
  }
  if (what == "bundle") {
    return console::RunCommand([&] {
      auto found = console::FindBundle(args.size() > 1 ? args[1] : "");
      if (!found) console::Fail("{}", found.error().Message());
      Say("bundle [" + *found + "]\n");
      return 0;
    });
  }
  Say("unknown probe\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = Probe(std::vector<std::string>(argv + 1, argv + argc));
  // In a terminal the window stays until its input ends, so the test reads the screen of a
  // live program (a pane whose program has ended may lose its first lines).
  Say("[exit " + std::to_string(status) + "]\n");
  if (::isatty(STDIN_FILENO) == 1) {
    while (std::fgetc(stdin) != EOF) {
    }
  }
  return status;
}
