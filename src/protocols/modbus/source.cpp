#include "protocols/modbus/source.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_map>

#include "base/text.hpp"
#include "polling/plan.hpp"
#include "project/normalize.hpp"
#include "sources/generic.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::string_view kDisabled = "disabled";
constexpr std::string_view kDisconnected = "disconnected";
constexpr std::string_view kConnecting = "connecting";
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kError = "error";

bool IsModbus(std::string_view protocol) {
  return protocol.empty() || protocol == kProtocolTCP || protocol == kProtocolRTU ||
         protocol == kProtocolASCII;
}

// How late a device's round may start so that rounds due close together share one wake-up of
// the pool (their reads then go out together and their answers come back together). Real time
// only: a fake clock's tests expect a round at its exact time.
constexpr base::Duration kRoundSlack = 5ms;

base::Duration SlackFor(const base::Clock& clock) {
  return &clock == &base::SystemClock() ? kRoundSlack : base::Duration::zero();
}

bool IsBitSpace(std::string_view space) { return space == "coil" || space == "discrete"; }

using sources::generic::Ms;
using sources::generic::QualityOnly;

// Most items one read of the space may cover: the function's read limit (125 for a space
// without a function), held to the device's block size (1 when 0 or less).
std::int64_t MaxBlockFor(std::string_view space, std::int64_t maxBlockSize) {
  auto function = FunctionFor(space);
  const std::int64_t limit = function ? ReadLimit(*function) : 125;
  return std::min(limit, maxBlockSize <= 0 ? std::int64_t{1} : maxBlockSize);
}

}  // namespace

// --- DeviceSettings -----------------------------------------------------------------------------

DeviceSettings SettingsOf(const project::Device& d) {
  DeviceSettings s;
  s.link = LinkConfig{
      .protocol = d.protocol,
      .host = d.host,
      .port = static_cast<int>(std::clamp<std::int64_t>(d.port, -1, 1 << 20)),
      .serialPort = d.serialPort,
      .baud = static_cast<int>(std::clamp<std::int64_t>(d.baud, 0, 1 << 30)),
      .dataBits = static_cast<int>(std::clamp<std::int64_t>(d.dataBits, 0, 64)),
      .stopBits = static_cast<int>(std::clamp<std::int64_t>(d.stopBits, 0, 64)),
      .parity = d.parity,
      .connectTimeout = milliseconds(std::max<std::int64_t>(d.limits.timeoutMs, 1000)),
  };
  const auto& l = d.limits;
  RequestOptions& o = s.options;
  o.timeout = milliseconds(l.timeoutMs);
  o.retries = static_cast<int>(std::clamp<std::int64_t>(l.retries, -1, 1000));
  o.minInterval = milliseconds(std::max<std::int64_t>(l.minRequestIntervalMs, 0));
  // A device that stops answering on a line it shares is tried again as its link would be
  // reconnected, so that it does not hold the line for a time-out on every poll.
  o.unitBackoff = milliseconds(std::max<std::int64_t>(l.reconnectIntervalMs, 0));
  o.unitMaxBackoff = milliseconds(std::max<std::int64_t>(l.maxBackoffMs, 0));
  if (l.maxRequestsPerSecond > 0) {
    const base::Duration pace(std::chrono::nanoseconds(1'000'000'000 / l.maxRequestsPerSecond));
    if (pace > o.minInterval) o.minInterval = pace;
  }
  s.unit = static_cast<std::uint8_t>(d.unitId);
  return s;
}

// --- PolledTag ----------------------------------------------------------------------------------

namespace {

// The place of `text` in `list`, added at the end when it is not there (the lists are short).
std::size_t PlaceIn(std::vector<std::string>& list, std::string_view text) {
  auto it = std::ranges::find(list, text);
  if (it != list.end()) return static_cast<std::size_t>(it - list.begin());
  list.emplace_back(text);
  return list.size() - 1;
}

}  // namespace

void DevicePoller::Add(const project::Tag& tag, sources::TagHandle handle) {
  // A device of more than 4 GiB of identifiers cannot be loaded in the first place.
  PolledTag t;
  t.idAt = static_cast<std::uint32_t>(ids_.size());
  ids_ += tag.tagId;
  nameAt_.push_back(static_cast<std::uint32_t>(names_.size()));
  names_ += tag.name;
  t.handle = handle;
  const std::string& space = tag.source.registerType;
  // A project with more register types than a byte counts is refused by its checks long before.
  t.space = static_cast<std::uint8_t>(std::min<std::size_t>(PlaceIn(spaces_, space), 255));
  t.address = tag.source.address;
  // A quantity beyond the wire's range fails in the request builder all the same.
  t.count = static_cast<std::int32_t>(std::clamp<std::int64_t>(tag.source.quantity, 1, 1 << 20));
  t.type = tags::DataType::kBool;
  if (!IsBitSpace(space)) {
    auto named = tags::DataTypeNamed(tag.dataType);
    if (named) {
      t.type = *named;
    } else {
      t.typeError = static_cast<std::uint16_t>(
          std::min<std::size_t>(PlaceIn(typeErrors_, named.error().Message()) + 1, 0xffff));
    }
  }
  t.order = tags::ParseByteOrder(tag.byteOrder);
  t.bit = static_cast<std::int32_t>(std::clamp<std::int64_t>(tag.bit, -1, 1 << 20));
  tags_.push_back(std::move(t));
}

// --- DevicePoller -------------------------------------------------------------------------------

DevicePoller::DevicePoller(project::Device device, DeviceSettings settings, diag::LogFn logf,
                           base::Clock& clock)
    : device_{.id = std::move(device.id),
              .name = std::move(device.name),
              .maxBlockSize = device.limits.maxBlockSize,
              .maxGap = device.limits.maxGap},
      settings_(std::move(settings)),
      logf_(std::move(logf)),
      clock_(clock),
      faults_(sources::generic::Backoff(device.limits), clock, logf_,
              fmt::format("modbus {}", device_.name)),
      cycle_(clock) {}

bool DevicePoller::SetState(std::string_view state, std::string error) {
  std::lock_guard lock(mu_);
  const bool changed = state_ != state;
  state_ = state;
  lastError_ = std::move(error);
  return changed;
}

void DevicePoller::NoteSuccess(base::Time at, base::Duration rtt) {
  success_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  lastOk_ = at;
  lastRtt_ = rtt;
  rttSum_ += rtt;
  ++rttN_;
}

void DevicePoller::Built(const std::vector<milliseconds>& intervals) {
  std::vector<std::size_t> order(tags_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [this](std::size_t i) { return IdOf(i); });
  // A tag listed twice keeps its last entry.
  std::vector<std::size_t> kept;  // by sorted place: the index of the entry kept
  std::vector<milliseconds> every;
  kept.reserve(order.size());
  for (std::size_t i : order) {
    if (!kept.empty() && IdOf(kept.back()) == IdOf(i)) {
      kept.back() = i;
      every.back() = intervals[i];
    } else {
      kept.push_back(i);
      every.push_back(intervals[i]);
    }
  }
  std::vector<PolledTag> sorted;
  std::string ids;
  std::string names;
  std::vector<std::uint32_t> nameAt;
  sorted.reserve(kept.size());
  nameAt.reserve(kept.size());
  std::size_t length = 0;
  std::size_t nameLength = 0;
  for (std::size_t i : kept) {
    length += IdOf(i).size();
    nameLength += NameOf(i).size();
  }
  ids.reserve(length);
  names.reserve(nameLength);
  for (std::size_t i : kept) {
    sorted.push_back(tags_[i]);
    sorted.back().idAt = static_cast<std::uint32_t>(ids.size());
    ids += IdOf(i);
    nameAt.push_back(static_cast<std::uint32_t>(names.size()));
    names += NameOf(i);
  }
  tags_ = std::move(sorted);
  ids_ = std::move(ids);
  names_ = std::move(names);
  nameAt_ = std::move(nameAt);
  sched_.Reserve(tags_.size());
  for (std::size_t i = 0; i < tags_.size(); ++i) {
    sched_.SetInterval(static_cast<polling::TagIndex>(i), every[i]);
  }
}

std::string_view DevicePoller::Failed(const Error& err) {
  switch (err.kind) {
    case ErrorKind::kInvalid:
    case ErrorKind::kCrc:
      errs_.fetch_add(1, std::memory_order_relaxed);
      SetState(kError, err.msg);
      return tags::kBad;
    case ErrorKind::kTimeout:
      timeouts_.fetch_add(1, std::memory_order_relaxed);
      if (SetState(kError, "device is not responding: " + err.msg)) {
        diag::Logf(logf_, "warning", "device {}: not responding ({})", device_.name, err.msg);
      }
      return tags::kTimeout;
    case ErrorKind::kException:
      exceptions_.fetch_add(1, std::memory_order_relaxed);
      SetState(kConnected, "");
      return tags::kBad;
    default:
      errs_.fetch_add(1, std::memory_order_relaxed);
      if (SetState(kDisconnected, err.msg)) {
        diag::Logf(logf_, "warning", "device {}: link down: {}", device_.name, err.msg);
      }
      return tags::kDisconnected;
  }
}

base::Duration DevicePoller::Round(const base::Context& ctx, const sources::Emit& emit) {
  emit_ = &emit;
  if (!inRound_) {
    const std::int64_t maxBlockSize = device_.maxBlockSize;
    const polling::BlockLimit limit = [maxBlockSize](std::string_view space) {
      return MaxBlockFor(space, maxBlockSize);
    };
    const base::Time start = clock_.Now();
    const bool dueChanged = sched_.DueInto(start, due_);
    // A round sleeps until its next due tag (no shorter cap: nothing else needs the round, and a
    // device at 1 s then costs one wake-up a second, not two).
    if (due_.empty()) return std::max<base::Duration>(sched_.NextDue(start), milliseconds(5));

    // A device that failed once is planned afresh each round: its marks come and go.
    if (groups_.empty() || dueChanged || faultsSeen_) {
      PlanRound(limit);
    } else {
      std::vector<polling::TagIndex> none;
      faults_.Plan(none);  // starts the policy's round all the same
    }
    inRound_ = true;
    next_ = 0;
    counted_ = false;
    spent_ = 0;
    linkLost_ = false;
    roundLost_ = false;
    again_ = false;
    remade_ = false;
    stopWait_.reset();
    dialWait_.reset();
    split_ = false;
    silent_ = false;
    skipBlock_ = false;
    lateGroup_.reset();
    roundAnswered_ = false;
    checked_ = 0;
    checkedGood_ = 0;
    alone_ = 0;
    aloneGood_ = 0;
    refusedNow_ = false;
    check_.reset();
    roundStart_ = start;
    roundSteady_ = clock_.Steady();
  }

  while (next_ < groups_.size()) {
    if (ctx.Done()) {
      inRound_ = false;
      return {};
    }
    if (reactor_ != nullptr) {
      // On the pool's task a closed link is opened here: only the answer is left to the reactor.
      const Step step = BeginRead(&ctx);
      // From here the answer owns the round: nothing of it is touched on this task any more.
      if (step == Step::kPending) return sources::RoundPool::kLater;
      if (step == Step::kRead) continue;
    }
    const Block& group = groups_[next_];
    const std::uint8_t function = FunctionFor(spaces_[group.space]).value_or(0);
    CountRequest();
    // An address or count outside the wire's range fails in the request builder as "invalid".
    const int first = static_cast<int>(std::clamp<std::int64_t>(group.start, -1, 1 << 20));
    const int count = static_cast<int>(std::clamp<std::int64_t>(group.count, 0, 1 << 20));
    ReadReply reply = bus_->Read(ctx, settings_.unit, function, first, count, ReadOptions());
    if (!reply.Ok() && ctx.Done()) {
      inRound_ = false;
      return {};
    }
    Apply(group, std::move(reply));
    Advance();
  }
  return Finish();
}

RequestOptions DevicePoller::ReadOptions() const {
  RequestOptions opts = settings_.options;
  // A link the device ended while idle is the fault policy's to redial, not the bus's.
  opts.tellClosed = true;
  // A read that went on the reactor and had to wait (a reconnect) keeps its count of attempts.
  opts.retries = std::max(std::max(opts.retries, 0) - spent_, 0);
  return opts;
}

void DevicePoller::CountRequest() {
  if (counted_) return;
  counted_ = true;
  requests_.fetch_add(1, std::memory_order_relaxed);
}

DevicePoller::Step DevicePoller::BeginRead(const base::Context* connect) {
  const Block& group = groups_[next_];
  const std::uint8_t function = FunctionFor(spaces_[group.space]).value_or(0);
  const int first = static_cast<int>(std::clamp<std::int64_t>(group.start, -1, 1 << 20));
  const int count = static_cast<int>(std::clamp<std::int64_t>(group.count, 0, 1 << 20));
  auto request = BuildRead(function, first, count);
  // A request the builder refuses fails the same way by waiting, with no wait.
  if (!request) return Step::kWait;
  CountRequest();
  Begun begun = bus_->Begin(
      *reactor_, settings_.unit, std::move(*request), ReadOptions(),
      [this](Reply reply) { OnAnswerOrCrash(std::move(reply)); }, connect);
  if (begun.pending) return Step::kPending;
  if (!begun.reply || begun.reply->again) return Step::kWait;
  // Given up while connecting: the round ends as a cancelled wait would end it.
  if (connect != nullptr && connect->Done() && !begun.reply->Ok()) return Step::kWait;
  Apply(group, ReadOf(function, count, std::move(*begun.reply)));
  Advance();
  return Step::kRead;
}

void DevicePoller::OnAnswerOrCrash(Reply reply) {
  // As a round on the pool: a poller that fails ends its own rounds, not the reactor's task.
  try {
    OnAnswer(std::move(reply));
    return;
  } catch (const std::exception& e) {
    Crashed(e.what());
  } catch (...) {
    Crashed("unknown error");
  }
  inRound_ = false;
  pool_->Resume(unit_, std::nullopt);
}

void DevicePoller::Crashed(std::string_view what) {
  diag::Logf(logf_, "error", "device {}: poller crashed: {}", device_.name, what);
  SetState(kError, std::string(what));
}

void DevicePoller::OnAnswer(Reply reply) {
  if (reply.again) {
    spent_ += reply.attempts;
    pool_->Resume(unit_, base::Duration::zero());
    return;
  }
  const Block& group = groups_[next_];
  const std::uint8_t function = FunctionFor(spaces_[group.space]).value_or(0);
  const int count = static_cast<int>(std::clamp<std::int64_t>(group.count, 0, 1 << 20));
  Apply(group, ReadOf(function, count, std::move(reply)));
  Advance();
  while (next_ < groups_.size()) {
    switch (BeginRead()) {
      case Step::kPending:
        return;
      case Step::kRead:
        continue;
      case Step::kWait:
        pool_->Resume(unit_, base::Duration::zero());
        return;
    }
  }
  pool_->Resume(unit_, Finish());
}

void DevicePoller::Apply(const Block& group, ReadReply reply) {
  const sources::Emit& emit = *emit_;
  const base::Time at = clock_.Now();
  if (reply.link != 0 && reply.link != link_) {
    link_ = reply.link;
    faults_.Up();
  }
  if (reply.foundClosed) {
    // The device ended the link while it sat idle: nothing went out, and no tag is charged. The
    // group is read again on a new link, now or once the policy's wait has passed.
    const base::Duration wait = faults_.FoundClosed();
    if (wait <= base::Duration::zero()) {
      again_ = true;
      return;
    }
    (void)Failed(*reply.error);
    linkLost_ = true;
    roundLost_ = true;
    tagErr_.clear();
    stopWait_ = wait;
    stopFrom_ = next_;
    stopError_ = reply.error->msg;
    return;
  }
  if (reply.dialFailed && reply.error->kind == ErrorKind::kTimeout) {
    // A dial that timed out (a device switched off behind a router) is a link that would not
    // open, as a refused one is: the device's line, never a silence of the tags this read asked.
    reply.error->kind = ErrorKind::kUnreachable;
  }
  Told(group, reply.Ok() ? nullptr : &*reply.error);
  if (!reply.Ok()) {
    const std::string_view quality = Failed(*reply.error);
    // A block read tag by tag next: each tag's own read gives its value and its log line.
    if (split_) return;
    if (quality == tags::kDisconnected) {
      // The device's line tells of the link; its tags are logged afresh once it is back.
      linkLost_ = true;
      tagErr_.clear();
      // Lost by this read (not a link that would not open): the policy hears of it, and says
      // how long the next link waits; none: the next read makes it at once.
      if (reply.link != 0 && !LinkLost(group, reply.error->msg)) linkLost_ = false;
      // A link that would not open: the policy hears of it as every device's does. The next
      // round waits for the longer of its wait and the bus's own back-off, so the device is
      // dialled no more often than the bus allows.
      if (reply.dialFailed) DialFailed();
    }
    for (polling::TagIndex index : Members(group)) {
      // A time-out or a lost link is the device's line, told once for all its tags; a refusal,
      // a bad frame or a request the builder refuses is each tag's own.
      if (quality == tags::kBad) TagFailed(index, reply.error->msg);
      emit(QualityOnly(IdOf(index), quality, reply.error->msg, at));
    }
    return;
  }

  NoteSuccess(at, reply.rtt);
  linkLost_ = false;  // a loss earlier this round was mended at once
  if (SetState(kConnected, "")) {
    diag::Logf(logf_, "info", "device {}: connected ({}, unit {})", device_.name,
               bus_->Config().Label(), static_cast<int>(settings_.unit));
  }
  // One value object for the whole answer: the engine copies what it keeps, so its identifier
  // and raw words keep their buffers from one tag to the next. Every field is set again per tag.
  tags::Value v;
  for (polling::TagIndex index : Members(group)) {
    const PolledTag& tag = tags_[index];
    v.tagId = IdOf(index);
    v.sourceTimestamp = at;
    v.gatewayTimestamp = at;
    v.responseMs = Ms(reply.rtt);
    v.tagIndex = 0;
    v.error.clear();
    const auto offset = static_cast<std::size_t>(tag.address - group.start);
    const auto n = static_cast<std::size_t>(tag.count);
    if (offset + n <= reply.values.size()) {
      v.raw.assign(reply.values.begin() + static_cast<std::ptrdiff_t>(offset),
                   reply.values.begin() + static_cast<std::ptrdiff_t>(offset + n));
    } else {
      v.raw.clear();
    }
    auto decoded = tag.typeError == 0
                       ? tags::Decode(v.raw, tag.type, tag.order, tag.bit)
                       : base::Result<tags::AnyValue>(base::Fail(typeErrors_[tag.typeError - 1]));
    if (decoded) {
      static const tags::Quality kGoodQuality(tags::kGood);  // found once, not on every value
      v.quality = kGoodQuality;
      v.value = std::move(*decoded);
      if (!tagErr_.empty()) TagReads(index);
    } else {
      v.quality = tags::Quality(tags::kConfigError);
      v.value = tags::AnyValue();
      v.error = decoded.error().Message();
      TagFailed(index, v.error);
    }
    emit(tag.handle, std::move(v));
  }
}

void DevicePoller::DialFailed() {
  SeeFaults();
  dialWait_ = faults_.ConnectFailed();
}

void DevicePoller::TagFailed(polling::TagIndex index, std::string_view error) {
  auto [it, first] = tagErr_.try_emplace(index, error);
  if (!first) {
    if (it->second == error) return;
    it->second = error;
  }
  diag::Logf(logf_, "warning", "modbus {}: tag {}: {}", device_.name, NameOf(index), error);
}

void DevicePoller::TagReads(polling::TagIndex index) {
  if (tagErr_.erase(index) > 0) {
    diag::Logf(logf_, "info", "modbus {}: tag {} reads again", device_.name, NameOf(index));
  }
}

base::Duration DevicePoller::Finish() {
  inRound_ = false;
  cycles_.fetch_add(1, std::memory_order_relaxed);
  SettleCheck();
  faults_.RoundDone(checked_ + alone_, checkedGood_ + aloneGood_, roundLost_ || linkLost_);
  ResumeAfterLate();
  // Tags read apart that wait for their own pace are done for this round, unread.
  sched_.Done(due_, roundStart_, clock_.Now());
  if (stopWait_) return std::max<base::Duration>(*stopWait_, bus_->RetryIn());
  if (silent_ && !linkLost_) {
    return std::max<base::Duration>(sched_.NextDue(clock_.Now()), faults_.Silent());
  }
  if (!linkLost_) {
    const std::string late = cycle_.Finish(device_.name, due_.size(), sched_.ShortestInterval(due_),
                                           clock_.Steady() - roundSteady_);
    if (!late.empty()) diag::Logf(logf_, "warning", "{}", late);
    return sched_.NextDue(clock_.Now());
  }
  // The link is down: wait for the bus's back-off, and the policy's after a dial that failed,
  // and at least a little, before trying again.
  return std::max({bus_->RetryIn(), dialWait_.value_or(base::Duration::zero()),
                   base::Duration(milliseconds(250))});
}

base::Status DevicePoller::Write(const base::Context& ctx, const sources::WriteRequest& request) {
  {
    std::lock_guard lock(mu_);
    if (state_ != kConnected) {
      return base::Failf("device {} is not connected ({})", device_.name, state_);
    }
  }
  const RequestOptions& opts = settings_.options;
  const std::uint8_t unit = settings_.unit;
  const std::string& space = request.tag.source.registerType;
  const int address =
      static_cast<int>(std::clamp<std::int64_t>(request.tag.source.address, -1, 1 << 20));
  WriteReply reply;
  if (space == "coil") {
    requests_.fetch_add(1, std::memory_order_relaxed);
    const bool on = !request.words.empty() && request.words.front() != 0;
    reply = bus_->WriteCoil(ctx, unit, address, on, opts);
  } else if (space == "holding") {
    requests_.fetch_add(1, std::memory_order_relaxed);
    reply = bus_->WriteRegisters(ctx, unit, address, request.words, opts);
  } else if (space == "input" || space == "discrete") {
    return base::Fail(base::Error::Wrap(fmt::format("{}: {} registers are read-only on Modbus",
                                                    sources::ReadOnlyError().Message(), space),
                                        sources::ReadOnlyError()));
  } else {
    return base::Failf("unknown register type {}", base::Quote(space));
  }
  if (!reply.Ok()) {
    Failed(*reply.error);
    return base::Fail(ToError(*reply.error));
  }
  NoteSuccess(clock_.Now(), reply.rtt);
  return {};
}

device::Status DevicePoller::Status() {
  device::Status s;
  s.deviceId = device_.id;
  s.link = Link().Label();
  s.requests = requests_.load(std::memory_order_relaxed);
  s.success = success_.load(std::memory_order_relaxed);
  s.timeouts = timeouts_.load(std::memory_order_relaxed);
  s.exceptions = exceptions_.load(std::memory_order_relaxed);
  s.errors = errs_.load(std::memory_order_relaxed);
  s.cycles = cycles_.load(std::memory_order_relaxed);
  s.tags = static_cast<std::int64_t>(tags_.size());
  s.cycleMs = cycle_.LastMs();
  s.lateCycles = cycle_.Late();
  // Takes the bus lock: never under mu_.
  if (bus_) {
    s.retryInMs = std::chrono::duration_cast<milliseconds>(bus_->RetryIn()).count();
  }
  std::lock_guard lock(mu_);
  s.state = state_;
  s.lastError = lastError_;
  s.avgRttMs = rttN_ > 0 ? Ms(rttSum_ / rttN_) : 0;
  s.lastRttMs = Ms(lastRtt_);
  s.lastOkAt = lastOk_;
  return s;
}

// --- Source -------------------------------------------------------------------------------------

Source::Source(Manager& manager, const project::Project& project,
               const std::vector<sources::Configured<DeviceSettings>>& configured, diag::LogFn logf,
               base::Clock& clock, std::shared_ptr<Manager> owned, const sources::Resolver& resolve)
    : owned_(std::move(owned)),
      manager_(manager),
      logf_(std::move(logf)),
      clock_(clock),
      rounds_(clock, logf_, sources::RoundPool::kGrace, SlackFor(clock)) {
  std::map<std::string_view, const DeviceSettings*> given;
  for (const auto& c : configured) given.emplace(c.device.id, &c.config);
  // The polled tags by device, in project order: one walk over the tags, not one per device.
  std::unordered_map<std::string_view, std::vector<const project::Tag*>> byDevice;
  for (const project::Tag& tag : project.tags) {
    if (!tag.enabled || tag.Calculated()) continue;
    byDevice[tag.source.deviceId].push_back(&tag);
  }
  for (const project::Device& device : project.devices) {
    if (!IsModbus(device.protocol)) continue;
    auto it = given.find(device.id);
    auto poller = std::make_unique<DevicePoller>(
        device, it != given.end() ? *it->second : SettingsOf(device), logf_, clock_);
    DevicePoller& p = *poller;
    status_.emplace(device.id, &p);
    all_.push_back(std::move(poller));
    if (!device.enabled) continue;

    if (auto polled = byDevice.find(device.id); polled != byDevice.end()) {
      std::vector<milliseconds> intervals;
      intervals.reserve(polled->second.size());
      p.tags_.reserve(polled->second.size());
      for (const project::Tag* tag : polled->second) {
        p.Add(*tag, resolve ? resolve(tag->tagId) : sources::TagHandle());
        intervals.push_back(project::Interval(project, *tag));
        if (intervals.back() > milliseconds::zero()) {
          spread_ = std::min<base::Duration>(spread_, intervals.back());
        }
      }
      p.Built(intervals);
    }
    p.SetState(kDisconnected, "");
    if (p.tags_.empty()) continue;

    auto bus = manager_.Acquire(p.Link());
    if (!bus) {
      p.SetState(kError, bus.error().msg);
      diag::Logf(logf_, "error", "device {}: {}", device.name, bus.error().msg);
      continue;
    }
    p.bus_ = std::move(*bus);
    const auto& l = device.limits;
    p.bus_->SetBackoff(milliseconds(l.reconnectIntervalMs), milliseconds(l.maxBackoffMs));
    pollers_.push_back(&p);
  }
}

Source::~Source() { Close(); }

void Source::Start(const base::Context& ctx, sources::Emit emit) {
  // One device has nothing to overlap: its reads are one after the other whichever task waits,
  // and waiting on its own worker costs the least per request.
  const auto watchable =
      std::ranges::count_if(pollers_, [](const DevicePoller* p) { return !p->Link().IsSerial(); });
  if (watchable > 1 && !reactor_) {
    reactor_ = std::make_unique<Reactor>(logf_);
    if (auto st = reactor_->Start(ctx); !st) {
      // Every read then waits for its answer, as on a serial line.
      diag::Logf(logf_, "warning", "modbus: reads wait one by one: {}", st.error().Message());
      reactor_.reset();
    }
  }
  std::vector<sources::RoundPool::Unit> units;
  units.reserve(pollers_.size());
  for (DevicePoller* poller : pollers_) {
    if (reactor_ && !poller->Link().IsSerial()) {
      poller->UseReactor(reactor_.get(), &rounds_, units.size());
    }
    poller->SetState(kConnecting, "");
    auto round = [this, poller, emit](const base::Context& c) -> std::optional<base::Duration> {
      try {
        return poller->Round(c, emit);
      } catch (const std::exception& e) {
        poller->Crashed(e.what());
      } catch (...) {
        poller->Crashed("unknown error");
      }
      return std::nullopt;  // a crashed poller gets no more rounds
    };
    units.push_back({fmt::format("modbus poller {}", poller->Device().name), std::move(round)});
  }
  // The devices' first rounds are spread over a quarter of their shortest poll interval (at most
  // 250 ms), and over no more than a quarter of a millisecond per device, so that a thousand
  // devices at 1 s do not all read, and hand their values on, in the same moment of every second
  // (the values' wait behind the others grew the tail by tens of ms), while rounds close together
  // still share wake-ups (spread over the whole second they cost several times the processor; a
  // hundred devices spread over 250 ms cost half as much again as over 25 ms). Real time only, as
  // the slack: a fake clock's tests expect rounds at once.
  const base::Duration spread =
      std::min<base::Duration>(spread_ / 4, std::chrono::microseconds(250) * units.size());
  rounds_.Start(ctx, std::move(units),
                &clock_ == &base::SystemClock() ? spread : base::Duration::zero());
}

void Source::Close() {
  // First, so that no answer continues a round once the pool has ended; a read in flight is
  // left to the link, whose next exchange drops its late answer.
  if (reactor_) {
    reactor_->Stop();
    for (DevicePoller* poller : pollers_) poller->bus_->Forget(*reactor_);
  }
  if (!rounds_.Close()) return;
  released_ = true;
  for (DevicePoller* poller : pollers_) manager_.Release(poller->bus_);
}

std::vector<device::Status> Source::Status() { return sources::StatusOf(all_); }

base::Status Source::Write(const base::Context& ctx, const sources::WriteRequest& request) {
  const std::string& deviceId = request.tag.source.deviceId;
  auto it = status_.find(deviceId);
  if (it == status_.end() || !it->second->bus_ || released_) {
    return base::Failf("device {} is not polled", base::Quote(deviceId));
  }
  return it->second->Write(ctx, request);
}

std::unique_ptr<Source> NewSource(Manager& manager, const project::Project& project,
                                  diag::LogFn logf, base::Clock& clock) {
  return std::make_unique<Source>(
      manager, project, std::vector<sources::Configured<DeviceSettings>>{}, std::move(logf), clock);
}

base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<DeviceSettings>> devices,
    const sources::Deps& deps) {
  base::Clock& clock = deps.clock != nullptr ? *deps.clock : base::SystemClock();
  if (std::shared_ptr<Manager> shared = deps.services.Get<Manager>()) {
    return std::make_unique<Source>(*shared, project, devices, deps.logf, clock, shared,
                                    deps.resolve);
  }
  auto own = std::make_shared<Manager>(clock);
  Manager& manager = *own;
  return std::make_unique<Source>(manager, project, devices, deps.logf, clock, std::move(own),
                                  deps.resolve);
}

}  // namespace tarveloquin::protocols::modbus
