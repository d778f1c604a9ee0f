// The Modbus source: the driver of "modbus-tcp", "modbus-rtu" and "modbus-ascii". One poller per
// device (its rounds on a pool shared by the source's devices) merges the due tags into block reads
// over the device's shared bus, turns the answers into tag values, and writes coils and holding
// registers for the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"
#include "polling/cycle_clock.hpp"
#include "polling/plan.hpp"
#include "polling/schedule.hpp"
#include "project/project.hpp"
#include "protocols/modbus/bus.hpp"
#include "sources/driver.hpp"
#include "sources/faults.hpp"
#include "sources/registry.hpp"
#include "sources/rounds.hpp"
#include "sources/tasks.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::modbus {

// A device's settings as the source uses them, read once when the source is built.
struct DeviceSettings {
  LinkConfig link;         // the key of the device's bus
  RequestOptions options;  // time-out, retries and pacing of each request
  std::uint8_t unit = 0;   // the low 8 bits of the unit id
};

// Never fails: numbers the wire cannot carry are held to a range the request builder refuses
// with its own message.
DeviceSettings SettingsOf(const project::Device& device);

// What the poller keeps of one polled tag, read once when the source is built: where its words
// are and how they decode. A run of 100 000 tags keeps this, not a copy of each project tag, so
// it holds no text: its identifier is a piece of the poller's list of identifiers (one text for
// all its tags), the register type and a type that does not decode are numbers into small tables
// of the poller's own.
struct PolledTag {
  std::int64_t address = 0;  // the first register
  // Where the tag id starts in the poller's identifiers; it ends where the next tag's starts.
  std::uint32_t idAt = 0;
  std::int32_t count = 1;  // registers read: the quantity, 1 when 0 or less
  std::int32_t bit = -1;
  sources::TagHandle handle;    // resolved when the source is built: values are emitted by it
  std::uint16_t typeError = 0;  // why the type does not decode: its place plus one; 0: it does
  tags::DataType type{};        // "bool" for coils and discrete inputs, else the tag's type
  tags::ByteOrder order{};
  std::uint8_t space = 0;  // the register type: its place in the poller's list of types
};

// What a poller keeps of its device's settings beyond DeviceSettings: a project's device holds
// every protocol's settings (over 2 KB), and a run may poll a thousand devices.
struct PollerDevice {
  std::string id;
  std::string name;
  std::int64_t maxBlockSize = 0;
  std::int64_t maxGap = 0;
};

// One Modbus device of the project. Built by the source; its rounds run one at a time on the
// source's round pool. `tags_`, `sched_`, `faults_` and `tagErr_` belong to the rounds once they
// run; the counters are atomic and `mu_` guards the state and round-trip figures that Status and
// Write read from other tasks.
class DevicePoller {
 public:
  DevicePoller(project::Device device, DeviceSettings settings, diag::LogFn logf,
               base::Clock& clock);

  const PollerDevice& Device() const { return device_; }
  const std::shared_ptr<Bus>& DeviceBus() const { return bus_; }
  const LinkConfig& Link() const { return settings_.link; }

  // One round: reads the due tags (none when nothing is due) and answers how long to wait
  // before the next round. `emit` is called one value at a time, on the round's task or, for
  // reads in flight on the source's reactor, on the reactor's task. With a reactor (see Start)
  // a read whose link can be watched is sent without waiting for its answer, and the round
  // answers RoundPool::kLater: the answer continues it on the reactor, which resumes the unit
  // when the round ends or, where a read needs a wait (a reconnect, a pause), hands the rest of
  // the round back to the pool (the next call goes on where it stopped).
  base::Duration Round(const base::Context& ctx, const sources::Emit& emit);
  // Lets the rounds send their reads through `reactor` and resume unit `unit` of `pool`; both
  // outlive the rounds. Without this every read waits for its answer.
  void UseReactor(Reactor* reactor, sources::RoundPool* pool, std::size_t unit) {
    reactor_ = reactor;
    pool_ = pool;
    unit_ = unit;
  }
  base::Status Write(const base::Context& ctx, const sources::WriteRequest& request);
  device::Status Status();

  // Takes one polled tag (before Built), its handle given.
  void Add(const project::Tag& tag, sources::TagHandle handle);

  // Sets state and last error; true when the state text changed.
  bool SetState(std::string_view state, std::string error);
  // A round that ended by an exception: logged, and the device's state is "error".
  void Crashed(std::string_view what);

 private:
  friend class Source;

  // Counts a failed request, moves the device state and gives the tags' quality.
  std::string_view Failed(const Error& err);
  // Once every tag was added: the tags in byte order of their ids, each scheduled by its place.
  void Built(const std::vector<std::chrono::milliseconds>& intervals);
  void NoteSuccess(base::Time at, base::Duration rtt);

  // The steps of a round in progress (`inRound_`).
  enum class Step : std::uint8_t { kPending, kRead, kWait };
  // Starts the read of groups_[next_] on the reactor: in flight, read at once (next_ moved on),
  // or to be read by waiting. `connect`: opens a closed link first, under that context (the
  // pool's task only, never the reactor's).
  Step BeginRead(const base::Context* connect = nullptr);
  // The reactor's answer to the read in flight: continues the round there, or hands it back.
  void OnAnswer(Reply reply);
  // OnAnswer, where an exception ends the device's rounds as it does on the pool.
  void OnAnswerOrCrash(Reply reply);
  // One planned block read, kept from round to round: a device keeps the tags of its blocks in
  // one list (members_), not an item of 40 bytes a tag.
  struct Block {
    std::int64_t start = 0;
    std::int64_t count = 0;   // registers covered, counted from start
    std::uint32_t first = 0;  // its tags: members_[first, first + size), in the order they joined
    std::uint32_t size = 0;
    std::uint8_t space = 0;  // the register space: its place in spaces_
    // Read after a block of its tags failed this round: its answer tells the fault policy
    // whether the tag or the block was at fault.
    bool checking = false;
  };
  std::span<const polling::TagIndex> Members(const Block& block) const {
    return std::span<const polling::TagIndex>(members_).subspan(block.first, block.size);
  }
  // Turns a read's reply into tag values or qualities for the block's tags.
  void Apply(const Block& group, ReadReply reply);
  // Logs a tag's failure the first time and when its error changes, and its first good value
  // after one.
  void TagFailed(polling::TagIndex index, std::string_view error);
  void TagReads(polling::TagIndex index);
  void CountRequest();
  // The device's request options, less the attempts the read of groups_[next_] made already.
  RequestOptions ReadOptions() const;
  // Ends the round: the wait before the next one.
  base::Duration Finish();
  // Plans the round's block reads: the tags read together first, then those the fault policy
  // has read alone after them (tags read apart waiting for their own pace are left out).
  void PlanRound(const polling::BlockLimit& limit);
  // A read of the tag alone; its index joins members_.
  Block Alone(polling::TagIndex index, bool checking);
  // Tells the fault policy what the read of `group` gave (`reply`'s error, none: it answered)
  // before its values are applied.
  void Told(const Block& group, const Error* error);
  // Moves the round on past groups_[next_]: a block that failed is followed by its tags read
  // one by one, and a device found silent has the rest of the round skipped.
  void Advance();
  // After a round: where the next one starts when a block timed out.
  void ResumeAfterLate();
  // The fault policy learns the tags' names (once, at the first failure that tells it of one).
  void SeeFaults();
  // The read of `group` lost the link: the policy says how long to wait before the next link; a
  // wait ends the round after it (answers true).
  bool LinkLost(const Block& group, const std::string& error);
  // The link would not open for this round's read: the policy hears of the failed dial, and the
  // round after waits for the policy's back-off or the bus's, whichever is longer.
  void DialFailed();
  // Ends the round at groups_[from]: those groups' tags are not read, stay due and open the
  // next round, and show the link's loss meanwhile.
  void StopRound(std::size_t from);
  // Ends the round at groups_[from] on a link made again at once that has answered nothing yet,
  // when that group is a tag read after the others: a loss there would tell nothing of it and
  // cost the others the link. Those groups' tags are not read, stay due and keep their values.
  void HoldRest(std::size_t from);
  // A block the device refuses while each of its tags answers alone (unmapped registers inside
  // it): on two rounds in a row its tags are read without it, cut around its unmapped registers,
  // until sources::kManyAgainAfter has passed; then the block is tried once more. Kept beside the
  // planner, by the block's range: the fault policy keeps the many-tag form per device.
  struct RefusedBlock {
    std::uint8_t space = 0;
    std::int64_t start = 0;
    std::int64_t count = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> holes;  // [start, end) no tag covers
    int rounds = 0;         // rounds in a row refused while its tags answered
    bool split = false;     // its tags are read without it until `until`
    bool retrying = false;  // tried again after a split: one more refusal splits it at once
    base::Instant until{};
  };
  // The refused block of this round whose tags are being read alone, and how many answered.
  struct RefusalCheck {
    RefusedBlock block;
    std::size_t size = 0;
    std::size_t good = 0;
    std::string error;
  };
  // Weighs the block of `check_` once its tags were read: counts it, or forgets it.
  void SettleCheck();
  RefusedBlock* FindRefused(std::uint8_t space, std::int64_t start, std::int64_t count);

  // Set at construction (and while the source is built).
  const PollerDevice device_;
  const DeviceSettings settings_;
  const diag::LogFn logf_;
  base::Clock& clock_;
  std::shared_ptr<Bus> bus_;     // none: disabled, no tags, or not acquired
  std::vector<PolledTag> tags_;  // the polled tags, by id in byte order: a tag's index is its place
  std::string ids_;              // the tags' identifiers one after the other, in the tags' order
  // The identifier of tags_[index].
  std::string_view IdOf(std::size_t index) const {
    const std::size_t end = index + 1 < tags_.size() ? tags_[index + 1].idAt : ids_.size();
    return std::string_view(ids_).substr(tags_[index].idAt, end - tags_[index].idAt);
  }
  // The tags' names one after the other, in the tags' order, and where each starts: only a log
  // line about the tag reads them.
  std::string names_;
  std::vector<std::uint32_t> nameAt_;
  std::string_view NameOf(std::size_t index) const {
    const std::size_t end = index + 1 < nameAt_.size() ? nameAt_[index + 1] : names_.size();
    return std::string_view(names_).substr(nameAt_[index], end - nameAt_[index]);
  }
  // The texts the tags refer to by number: their register types, and why a type does not decode.
  std::vector<std::string> spaces_;
  std::vector<std::string> typeErrors_;

  // The poller's rounds only.
  polling::Schedule sched_;
  // What a failure means for the device: which tags are read apart, and for how long. It learns
  // the tags' names only at the first failure: a device that never fails keeps no marks.
  sources::FaultPolicy faults_;
  bool faultsSeen_ = false;
  std::vector<polling::TagIndex> order_;  // the round's due tags in the policy's order
  // The error last logged for each tag that fails on a link that is up; emptied when the link is
  // lost, so that a tag failing still once it is back is logged again.
  std::unordered_map<polling::TagIndex, std::string> tagErr_;
  // The round's due tags (kept from the last round), and the block reads planned for them: a
  // round like the last one of a device that never failed reads by the same plan, without
  // planning or allocating.
  std::vector<polling::TagIndex> due_;
  std::vector<Block> groups_;
  std::vector<polling::TagIndex> members_;
  // The round in progress; its requests may be in flight on the reactor, and then only the
  // reactor's answer touches these (the pool runs the unit again only once it is resumed).
  bool inRound_ = false;
  std::size_t next_ = 0;  // the group read next
  bool counted_ = false;  // requests_ counts groups_[next_] already
  int spent_ = 0;         // attempts at groups_[next_] made on the reactor before it had to wait
  bool linkLost_ = false;
  bool roundLost_ = false;  // a read of this round lost the link, whether or not it came back
  // The link read last on, by the bus's numbering: a new one is told to the policy.
  std::uint64_t link_ = 0;
  bool again_ = false;   // groups_[next_] is read again: the link it met had ended unsent
  bool remade_ = false;  // the link was lost this round and made again at once; nothing answered
  // The round ends after a lost link while the policy waits: from which group, how long, why.
  std::optional<base::Duration> stopWait_;
  // The policy's wait after a dial this round that failed.
  std::optional<base::Duration> dialWait_;
  std::size_t stopFrom_ = 0;
  std::string stopError_;
  bool split_ = false;   // groups_[next_] failed as a block: its tags are read one by one next
  bool silent_ = false;  // the device answered nothing: the rest of the round is skipped
  std::string silentError_;
  bool skipBlock_ = false;      // the failed block's own tags are skipped: it answers nothing
  bool roundAnswered_ = false;  // a read of this round answered
  bool lastTimedOut_ = false;   // the device's last read timed out
  std::optional<std::size_t> lateGroup_;       // the last of groups_ that timed out this round
  std::optional<polling::TagIndex> resumeAt_;  // the tag whose block starts the next round
  bool refusedNow_ = false;  // the block that failed was refused for its registers
  std::string refusedError_;
  std::optional<RefusalCheck> check_;
  std::vector<RefusedBlock> refused_;
  bool tagByTag_ = false;        // the policy has this round read tag by tag
  std::size_t alone_ = 0;        // reads of one tag this round, when it goes tag by tag
  std::size_t aloneGood_ = 0;    // those of them that answered
  std::size_t checked_ = 0;      // tags read alone after a failed block this round
  std::size_t checkedGood_ = 0;  // those of them that answered
  base::Time roundStart_;
  base::Instant roundSteady_;
  const sources::Emit* emit_ = nullptr;  // the pool's unit keeps the emit the round was given
  Reactor* reactor_ = nullptr;
  sources::RoundPool* pool_ = nullptr;
  std::size_t unit_ = 0;

  std::mutex mu_;
  std::string state_{"disabled"};  // guarded by mu_
  std::string lastError_;          // guarded by mu_
  base::Time lastOk_;              // guarded by mu_
  base::Duration lastRtt_{};       // guarded by mu_
  base::Duration rttSum_{};        // guarded by mu_
  std::int64_t rttN_ = 0;          // guarded by mu_

  std::atomic<std::uint64_t> requests_{0}, success_{0}, timeouts_{0}, exceptions_{0}, errs_{0},
      cycles_{0};
  polling::CycleClock cycle_;
};

// The driver and writer of the three Modbus protocol ids.
class Source final : public sources::Driver, public sources::Writer {
 public:
  // Builds a poller for every Modbus device of `project` (protocol "modbus-tcp", "modbus-rtu",
  // "modbus-ascii" or empty), so that Status lists them all in design order, disabled ones
  // included, and acquires the buses of those that have tags. A device takes its settings from
  // `configured` (the registry's reading of the enabled devices), else reads them here.
  // `manager` must outlive the source; `owned` keeps a private manager alive with it. `resolve`
  // gives each polled tag its handle (none: values go by name).
  Source(Manager& manager, const project::Project& project,
         const std::vector<sources::Configured<DeviceSettings>>& configured, diag::LogFn logf,
         base::Clock& clock, std::shared_ptr<Manager> owned = nullptr,
         const sources::Resolver& resolve = {});
  ~Source() override;

  void Close() override;
  void Start(const base::Context& ctx, sources::Emit emit) override;
  std::vector<device::Status> Status() override;

  bool CanWrite() const override { return true; }
  base::Status Write(const base::Context& ctx, const sources::WriteRequest& request) override;

 private:
  // Set at construction.
  std::shared_ptr<Manager> owned_;
  Manager& manager_;
  const diag::LogFn logf_;
  base::Clock& clock_;
  std::vector<std::unique_ptr<DevicePoller>> all_;  // every Modbus device, in design order
  std::map<std::string, DevicePoller*> status_;     // the same, by device id
  std::vector<DevicePoller*> pollers_;              // those that run a task
  std::atomic<bool> released_{false};  // the buses went back to the manager: no more writes

  sources::RoundPool rounds_;  // the pollers' rounds
  // The devices' shortest poll interval, at most 1 s: their first rounds start over a quarter of
  // it.
  base::Duration spread_ = std::chrono::seconds(1);
  // Takes the answers of reads over Modbus TCP links; made at Start when a device has one.
  std::unique_ptr<Reactor> reactor_;
};

std::unique_ptr<Source> NewSource(Manager& manager, const project::Project& project,
                                  diag::LogFn logf, base::Clock& clock = base::SystemClock());

// The factory the driver registry calls: the engine's manager from the services, else a private
// one; never fails.
base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<DeviceSettings>> devices,
    const sources::Deps& deps);

}  // namespace tarveloquin::protocols::modbus
