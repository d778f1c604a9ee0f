// The application window's install job: the log of events an install reports (in the window's
// own process, or from the elevated helper over the window's local server), the long poll that
// the page waits on, and the two progress interfaces (Ui) that feed it: WindowUi in the window's
// process, HelperUi in the helper, which posts each event to the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/console/terminal.hpp"

namespace tarveloquin::cmd::console {

// One entry of the job's log: {"n", "kind", "text" (left out when empty), "url" (left out when
// empty)}. Kinds: "step", "note", "fail", "done".
struct UiEvent {
  std::int64_t n = 0;
  std::string kind;
  std::string text;
  std::string url;

  bool operator==(const UiEvent&) const = default;
};

// The event as JSON, and back (the kind must be a string; text and url may be missing).
std::string EncodeEvent(const UiEvent& e);
base::Status DecodeEvent(std::string_view json, UiEvent& out);

// The job of one window process, shared by every request task, the install task and the helper
// watchdog. Every operation takes the job's mutex; a long poll never holds it while it waits.
class InstallJob {
 public:
  explicit InstallJob(base::Clock& clock) : clock_(clock) {}
  ~InstallJob();
  InstallJob(const InstallJob&) = delete;
  InstallJob& operator=(const InstallJob&) = delete;

  // A new install: "running", no events, nothing heard from a helper; waiters wake. The upload
  // folder of the previous install, if one is left, is removed.
  void Reset();
  // Reset, unless an install runs: false then.
  bool Start();
  // Appends an event numbered by its position; "done" makes the job "done", "fail" "failed".
  // Either one also removes the upload folder. Waiters wake.
  void Add(std::string_view kind, std::string_view text, std::string_view url = {});

  struct Events {
    std::string state;
    std::vector<UiEvent> events;  // from the asked position on
  };
  // The events from `since` on (a negative position counts as 0). When there are none, waits
  // until one is added, `longest` has passed on the clock, or `ctx` stops.
  Events Since(const base::Context& ctx, std::int64_t since, base::Duration longest);

  std::string State() const;
  bool Running() const;

  // A request from the elevated helper arrived.
  void Heard();
  // Counts the installs started: the one running now (or last).
  std::uint64_t Generation() const;
  // Adds a "fail" event with `text` when install `generation` still runs and nothing was heard
  // from the helper since it started: true when it did.
  bool FailUnlessHeard(std::uint64_t generation, std::string_view text);

  // The folder holding this install's uploaded bundle, removed when the job ends, is reset, or
  // the job goes away.
  void SetUpload(std::filesystem::path folder);
  void DropUpload();

 private:
  void DropUploadLocked();
  void ResetLocked();
  void AddLocked(std::string_view kind, std::string_view text, std::string_view url);

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::string state_ = "idle";
  std::vector<UiEvent> events_;
  std::set<base::Signal*> waiters_;  // one signal per waiting long poll
  std::optional<base::Instant> heard_;
  std::uint64_t generation_ = 0;
  std::filesystem::path upload_;
};

// The Ui of the window's own process: every call lands in the job's log. Fail adds the event; the
// throw that follows it (Fail of terminal.hpp) is swallowed at the top of the install task.
class WindowUi final : public Ui {
 public:
  explicit WindowUi(InstallJob& job) : job_(job) {}
  void Banner(std::string_view) override {}
  void Fail(std::string_view text) override { job_.Add("fail", text); }
  bool Finished(std::string_view url) override {
    job_.Add("done", {}, url);
    return true;
  }
  void Note(std::string_view text) override { job_.Add("note", text); }
  void Step(std::string_view text) override { job_.Add("step", text); }

 private:
  InstallJob& job_;
};

// The Ui of the elevated helper: each call is POSTed to the window's helper address ("event"
// appended to `base`, which ends in "/helper/") as it happens, so the events arrive in order. A
// POST that fails is passed over. Fail sends its event; the throw that follows ends the program
// with status 1.
class HelperUi final : public Ui {
 public:
  explicit HelperUi(std::string base) : base_(std::move(base)) {}
  void Banner(std::string_view) override {}
  void Fail(std::string_view text) override { Send({0, "fail", std::string(text), {}}); }
  bool Finished(std::string_view url) override {
    Send({0, "done", {}, std::string(url)});
    return true;
  }
  void Note(std::string_view text) override { Send({0, "note", std::string(text), {}}); }
  void Step(std::string_view text) override { Send({0, "step", std::string(text), {}}); }

 private:
  void Send(const UiEvent& e);
  std::string base_;
};

}  // namespace tarveloquin::cmd::console
