#include "hublink/agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <stop_token>
#include <utility>

#include "base/channel.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/url.hpp"

namespace tarveloquin::hublink {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kSendQueue = 128;
constexpr std::size_t kMaxWaitingLines = 1000;
constexpr std::size_t kLinesPerFrame = 100;
constexpr std::int64_t kMaxTail = 500;
constexpr std::int64_t kMaxStreamSec = 120;
constexpr std::int64_t kDaySec = 24 * 60 * 60;
constexpr std::size_t kMaxIncomingBytes = 262144;
constexpr base::Duration kLogFlushEvery = 250ms;
constexpr base::Duration kLongSession = 60s;

base::Duration OrDefault(base::Duration d, base::Duration def) {
  return d > base::Duration::zero() ? d : def;
}

Config WithDefaults(Config cfg) {
  cfg.beatEvery = OrDefault(cfg.beatEvery, 30s);
  cfg.historyStep = OrDefault(cfg.historyStep, 10s);
  cfg.minBackoff = OrDefault(cfg.minBackoff, 2s);
  cfg.maxBackoff = OrDefault(cfg.maxBackoff, 300s);
  cfg.idleRetry = OrDefault(cfg.idleRetry, 30s);
  if (!cfg.dial) cfg.dial = platform::DialWebSocket;
  if (!cfg.sampler) cfg.sampler = health::NewSampler(cfg.dataDir);
  return cfg;
}

// The address's host and port as the "connected" line names them; the whole (redacted) address
// when it does not parse.
std::string HostPortOf(const std::string& url) {
  auto parts = platform::ParseUrl(url);
  if (!parts) return platform::RedactUrl(url);
  std::string host =
      parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  if (!parts->port.empty()) host += ":" + parts->port;
  return host;
}

base::Duration Seconds(std::int64_t sec) { return std::chrono::seconds(sec); }

}  // namespace

// One connected session. Ending it happens once: the session's tasks stop, the send queue closes
// and the connection closes at once, without a closing handshake.
struct Agent::Link {
  Link(std::unique_ptr<platform::WebSocket> socket, const base::Context& parent)
      : ws(std::move(socket)), cancel(parent) {}

  // Queues a frame without waiting; dropped when the queue is full or the link has ended.
  void Send(const Frame& frame) {
    if (done.load()) return;
    out.TrySend(EncodeFrame(frame));
  }

  // Harmless twice and from the link's own stop callback.
  void End() {
    if (done.exchange(true)) return;
    cancel.Cancel();
    out.Close();
    ws->Close();
  }

  void EndBecause(std::string why) {
    if (done.load()) return;  // the first reason stands
    {
      std::lock_guard lock(reasonMu);
      if (reason.empty()) reason = std::move(why);
    }
    End();
  }

  std::string Reason() {
    std::lock_guard lock(reasonMu);
    return reason;
  }

  const std::unique_ptr<platform::WebSocket> ws;
  base::Channel<std::string> out{kSendQueue};
  base::CancelSource cancel;  // stops when the link ends or the run's context ends
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> heardAt{0};  // clock ticks of the last message or ping

  std::mutex reasonMu;
  std::string reason;  // guarded by reasonMu: why the agent itself ended the link

  std::mutex logMu;           // never held together with the agent's mu_
  std::vector<LogLine> logs;  // guarded by logMu
};

base::Json StatusJson(const Status& s) {
  base::Json j = base::Json::object();
  j["connected"] = s.connected;
  if (!s.url.empty()) j["url"] = s.url;
  if (!s.since.empty()) j["since"] = s.since;
  if (!s.lastError.empty()) j["lastError"] = s.lastError;
  return j;
}

std::unique_ptr<Agent> Agent::New(Config cfg) {
  return std::unique_ptr<Agent>(new Agent(std::move(cfg)));
}

Agent::Agent(Config cfg)
    : cfg_(WithDefaults(std::move(cfg))),
      clock_(cfg_.clock ? *cfg_.clock : base::SystemClock()),
      created_(clock_.Steady()),
      rng_(cfg_.seed != 0 ? cfg_.seed : std::random_device{}()) {}

Agent::~Agent() {
  std::vector<std::unique_ptr<NudgeTask>> tunnels;
  {
    std::lock_guard lock(nudgeMu_);
    tunnels.swap(tunnels_);
  }
  tunnels.clear();  // each tunnel stops with its task
  std::lock_guard lock(nudgeMu_);
  nudges_.clear();
}

hublink::Status Agent::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Agent::Kick() { kick_.Notify(); }

base::Context Agent::Ctx() const {
  std::lock_guard lock(mu_);
  return runCtx_ ? *runCtx_ : base::Context();
}

double Agent::Random() {
  std::lock_guard lock(rngMu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

void Agent::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    runCtx_ = ctx;
  }
  base::Task sampling(
      "fleet hub sampling", [this](const base::Context& c) { SampleLoop(c); }, cfg_.log->Fn(), ctx);
  base::Duration pause = cfg_.minBackoff;
  while (!ctx.Done()) {
    std::string url(base::TrimSpace(cfg_.url ? cfg_.url() : std::string()));
    std::string token = cfg_.token ? cfg_.token() : std::string();
    if (url.empty() || token.empty()) {
      if (clock_.Sleep(ctx, cfg_.idleRetry, &kick_) == base::Wake::kStopped) return;
      continue;
    }
    const base::Instant started = clock_.Steady();
    std::string error = Session(ctx, url, token);
    if (ctx.Done()) return;
    SetDown(error);
    if (clock_.Steady() - started > kLongSession) pause = cfg_.minBackoff;
    auto sleep = std::chrono::duration_cast<base::Duration>(pause * (0.75 + 0.5 * Random()));
    if (clock_.Sleep(ctx, sleep) == base::Wake::kStopped) return;
    pause = std::min(pause * 2, cfg_.maxBackoff);
  }
}

std::string Agent::Session(const base::Context& ctx, const std::string& url,
                           const std::string& token) {
  if (auto st = CheckURL(url); !st) return st.error().Message();
  auto [version, installed, autoAccept] =
      cfg_.info ? cfg_.info() : std::tuple<std::string, std::int64_t, bool>{};

  platform::WebSocketDialOptions options;
  options.handshakeTimeout = 15s;
  options.headers = {{"Authorization", "Bearer " + token},
                     {"User-Agent", "Tarveloquin-Gateway/" + version}};
  options.readLimit = kMaxIncomingBytes;
  options.writeBufferBytes = 4096;
  options.writeTimeout = 15s;
  platform::WebSocketRefused refused;
  auto dialed = cfg_.dial(ctx, url, options, &refused);
  if (!dialed) {
    if (refused.status == 401 || refused.status == 403) {
      return "the hub does not know this gateway (its link to the design was ended on the site)";
    }
    if (refused.status != 0) return "the hub answered " + refused.statusLine;
    return "cannot reach the hub: " + dialed.error().Message();
  }

  auto link = std::make_shared<Link>(std::move(*dialed), ctx);
  const base::Context& linkCtx = link->cancel.Get();
  auto heard = [this, l = link.get()] {
    l->heardAt.store(clock_.Steady().time_since_epoch().count());
  };
  heard();
  link->ws->OnPing([heard](std::string_view) { heard(); });
  {
    std::lock_guard lock(mu_);
    conn_ = link;
    watchTo_ = base::Time();
    logsTo_ = base::Time();
    status_ = hublink::Status{.connected = true,
                              .url = platform::RedactUrl(url),
                              .since = base::FormatRfc3339(clock_.Now().Utc()),
                              .lastError = {}};
  }
  Say("up", "info", fmt::format("fleet hub: connected to {}", HostPortOf(url)));

  // The run's end ends the link; so does anything else that cancels it.
  std::stop_callback ender(linkCtx.Token(), [l = link.get()] { l->End(); });
  auto report = cfg_.log->Fn();
  base::Task writer(
      "fleet hub writer",
      [l = link.get()](const base::Context& c) {
        while (auto text = l->out.Receive(c)) {
          if (l->done.load()) return;
          if (auto st = l->ws->WriteText(*text); !st) {
            l->EndBecause(st.error().Message());
            return;
          }
        }
      },
      report, linkCtx);

  Hello hello;
  hello.runtimeVersion = version;
  hello.installedVersion = installed;
  hello.autoAccept = autoAccept;
  hello.platform = cfg_.platform;
  hello.hostname = cfg_.hostname;
  hello.features = {"metrics", "history", "logs", "nudge"};
  if (cfg_.remote) hello.features.emplace_back("remote");
  hello.health = ReadHealth();
  link->Send(Frame{"hello", 0, HelloJson(hello)});

  auto unsubscribe =
      cfg_.log->Subscribe([this, link](const diag::Entry& entry) { OnLog(*link, entry); });
  base::Task beat(
      "fleet hub beat", [this, l = link.get()](const base::Context& c) { Beat(*l, c); }, report,
      linkCtx);
  base::Task flush(
      "fleet hub log flush", [this, l = link.get()](const base::Context& c) { FlushLogs(*l, c); },
      report, linkCtx);
  base::Task silence(
      "fleet hub silence watch",
      [this, l = link.get()](const base::Context& c) { WatchSilence(*l, c); }, report, linkCtx);

  std::string readError;
  for (;;) {
    auto message = link->ws->Read();
    if (!message) {
      readError = message.error().Message();
      break;
    }
    heard();
    auto frame = DecodeFrame(message->data);
    if (!frame) continue;
    Handle(*link, *frame);
  }

  unsubscribe();
  {
    std::lock_guard lock(mu_);
    if (conn_ == link) conn_.reset();
  }
  link->End();
  if (ctx.Done()) return {};
  std::string reason = link->Reason();
  return "the link to the hub ended: " + (reason.empty() ? readError : reason);
}

void Agent::Handle(Link& link, const Frame& frame) {
  const base::Time now = clock_.Now();
  if (frame.t == "logs") {
    Logs rec = DecodeLogs(frame.d);
    {
      std::lock_guard lock(mu_);
      logsTo_ = now.Add(Seconds(std::clamp<std::int64_t>(rec.forSec, 0, kMaxStreamSec)));
      logsMin_ = LevelRank(rec.level);
    }
    if (rec.tail > 0)
      link.Send(Frame{"logtail", frame.id, LogLinesJson(Tail(rec.level, rec.tail))});
  } else if (frame.t == "nudge") {
    Nudge rec = DecodeNudge(frame.d);
    if (cfg_.onNudge && !rec.what.empty()) RunNudge(std::move(rec.what));
  } else if (frame.t == "watch") {
    Watch rec = DecodeWatch(frame.d);
    {
      std::lock_guard lock(mu_);
      watchTo_ = now.Add(Seconds(std::clamp<std::int64_t>(rec.forSec, 0, kMaxStreamSec)));
      watchMs_ = std::max<std::int64_t>(rec.everyMs, 1000);
    }
    watchStarts_.Notify();
  } else if (frame.t == "history") {
    link.Send(Frame{"history", frame.id, HistoryJson(DecodeHistoryRequest(frame.d).sinceSec)});
  } else if (frame.t == "tunnel") {
    OpenTunnel(link, frame);
  } else if (frame.id != 0) {
    base::Json info = base::Json::object();
    info["error"] = "this gateway does not know " + frame.t;
    link.Send(Frame{"error", frame.id, std::move(info)});
  }
}

void Agent::RunNudge(std::string what) {
  std::lock_guard lock(nudgeMu_);
  // Finished nudges are let go as new ones come.
  std::erase_if(nudges_, [](const std::unique_ptr<NudgeTask>& n) { return n->finished.load(); });
  auto n = std::make_unique<NudgeTask>();
  NudgeTask* raw = n.get();
  n->task.emplace(
      "fleet hub nudge",
      [fn = cfg_.onNudge, what = std::move(what), raw](const base::Context&) {
        fn(what);
        raw->finished.store(true);
      },
      cfg_.log->Fn());
  nudges_.push_back(std::move(n));
}

void Agent::OnLog(Link& link, const diag::Entry& entry) {
  {
    std::lock_guard lock(mu_);
    if (!clock_.Now().Before(logsTo_) || LevelRank(entry.level) < logsMin_) return;
  }
  std::lock_guard lock(link.logMu);
  if (link.logs.size() >= kMaxWaitingLines) return;
  link.logs.push_back(
      LogLine{entry.id, entry.time.UnixMilli(), entry.level, CutMessage(entry.message)});
}

void Agent::FlushLogs(Link& link, const base::Context& ctx) {
  while (clock_.Sleep(ctx, kLogFlushEvery) == base::Wake::kElapsed) {
    std::vector<LogLine> lines;
    {
      std::lock_guard lock(link.logMu);
      lines.swap(link.logs);
    }
    for (std::size_t i = 0; i < lines.size(); i += kLinesPerFrame) {
      auto end =
          lines.begin() + static_cast<std::ptrdiff_t>(std::min(i + kLinesPerFrame, lines.size()));
      std::vector<LogLine> batch(lines.begin() + static_cast<std::ptrdiff_t>(i), end);
      link.Send(Frame{"log", 0, LogLinesJson(batch)});
    }
  }
}

void Agent::Beat(Link& link, const base::Context& ctx) {
  for (;;) {
    auto wait =
        std::chrono::duration_cast<base::Duration>(cfg_.beatEvery * (0.85 + 0.3 * Random()));
    if (clock_.Sleep(ctx, wait) != base::Wake::kElapsed) return;
    auto [version, installed, autoAccept] =
        cfg_.info ? cfg_.info() : std::tuple<std::string, std::int64_t, bool>{};
    base::Json beat = base::Json::object();
    beat["installedVersion"] = installed;
    beat["autoAccept"] = autoAccept;
    beat["health"] = HealthJson(ReadHealth());
    link.Send(Frame{"beat", 0, std::move(beat)});
  }
}

void Agent::WatchSilence(Link& link, const base::Context& ctx) {
  const base::Duration limit = cfg_.beatEvery * 3;
  for (;;) {
    base::Instant heard{base::Duration(link.heardAt.load())};
    base::Duration left = heard + limit - clock_.Steady();
    if (left <= base::Duration::zero()) {
      link.EndBecause("nothing came from the hub for " + base::FormatDuration(limit));
      return;
    }
    if (clock_.Sleep(ctx, left) != base::Wake::kElapsed) return;
  }
}

void Agent::SampleLoop(const base::Context& ctx) {
  const base::Duration step = cfg_.historyStep;
  const std::size_t ringMax =
      static_cast<std::size_t>(std::max<std::int64_t>(1, Seconds(kDaySec) / step));
  // Intervals count from the last sample, so that a watch request (which wakes the sleep to
  // take its shorter interval) never puts the next sample off, however often it comes.
  base::Instant last = clock_.Steady();
  for (;;) {
    base::Duration interval = step;
    {
      std::lock_guard lock(mu_);
      if (clock_.Now().Before(watchTo_) && watchMs_ > 0) {
        interval = std::min(step, base::Duration(std::chrono::milliseconds(watchMs_)));
      }
    }
    const base::Duration left = last + interval - clock_.Steady();
    if (left > base::Duration::zero()) {
      base::Wake woke = clock_.Sleep(ctx, left, &watchStarts_);
      if (woke == base::Wake::kStopped) return;
      if (woke == base::Wake::kSignalled) continue;  // a watch began: its interval may be shorter
    } else if (ctx.Done()) {
      return;
    }
    last = clock_.Steady();

    Health h = ReadHealth();
    const base::Time now = clock_.Now();
    Sample sample{now.UnixMilli(), h.cpu, h.mem, h.disk};
    std::shared_ptr<Link> link;
    bool watching = false;
    {
      std::lock_guard lock(mu_);
      if (ringAt_.IsZero() || now.Sub(ringAt_) >= step - step / 10) {
        ringAt_ = now;
        ring_.push_back(sample);
        while (ring_.size() > ringMax) ring_.pop_front();
      }
      watching = now.Before(watchTo_);
      link = conn_;
    }
    if (link && watching) link->Send(Frame{"sample", 0, SampleJson(sample)});
  }
}

std::vector<LogLine> Agent::Tail(std::string_view level, std::int64_t n) const {
  auto entries = cfg_.log->Recent(level, static_cast<std::size_t>(std::min(n, kMaxTail)));
  std::vector<LogLine> lines;
  lines.reserve(entries.size());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    lines.push_back(LogLine{it->id, it->time.UnixMilli(), it->level, CutMessage(it->message)});
  }
  return lines;
}

base::Json Agent::HistoryJson(std::int64_t sinceSec) {
  const std::int64_t span = sinceSec > 0 && sinceSec <= kDaySec ? sinceSec : kDaySec;
  const std::int64_t from = clock_.Now().UnixMilli() - span * 1000;
  base::Json samples = base::Json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& s : ring_) {
      if (s.t >= from) samples.push_back(SampleJson(s));
    }
  }
  base::Json j = base::Json::object();
  j["stepSec"] = std::chrono::duration_cast<std::chrono::seconds>(cfg_.historyStep).count();
  j["samples"] = std::move(samples);
  return j;
}

Health Agent::ReadHealth() {
  health::Resources r = cfg_.sampler->Sample();
  Health h;
  if (r.hostKnown) {
    h.cpu = r.hostCpuPercent;
    h.mem = r.hostMemUsedPercent;
  }
  if (r.diskTotalMb > 0) h.disk = r.diskUsedPercent;
  h.uptimeSec =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Steady() - created_).count();
  return h;
}

void Agent::Say(const std::string& key, std::string_view level, std::string message) {
  {
    std::lock_guard lock(mu_);
    if (key == said_) return;
    said_ = key;
  }
  cfg_.log->Log(level, message);
}

void Agent::SetDown(const std::string& error) {
  {
    std::lock_guard lock(mu_);
    status_.connected = false;
    status_.since.clear();
    status_.lastError = error;
  }
  if (!error.empty()) {
    Say("down:" + error, "info",
        fmt::format("fleet hub: {}; the gateway runs as before and tries again", error));
  }
}

}  // namespace tarveloquin::hublink
