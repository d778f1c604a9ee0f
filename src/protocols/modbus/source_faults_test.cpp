// What a fault of a Modbus device costs, round by round, on a fake clock: six tags in two blocks
// (0..3 and 10..11, or the row's own tags), each fault kind in turn, the requests the device gets
// each round and the tags that read GOOD, while the fault lasts and after it passed.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocols/modbus/fake_device.hpp"
#include "protocols/modbus/source.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {
namespace fault_table {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::Request;

using Answer = std::optional<Result<std::uint8_t>>;

struct Row {
  const char* name;
  // How the device answers a request while the fault is on (none: from its memory).
  std::function<Answer(const Request&)> fault;
  // Per round: the fake time before it (the first is 0), whether the fault is on, the requests
  // the device gets, and the tags GOOD after it.
  std::vector<base::Duration> steps;
  std::vector<bool> on;
  std::vector<std::size_t> requests;
  std::vector<int> good;
  // The tags as (address, registers); none: the six above, one register each.
  std::vector<std::pair<int, int>> tags = {};
  // The device's block limit: 0 reads one tag per request.
  std::int64_t maxBlockSize = 100;
  // The device ends the link after every answer.
  bool endsLinks = false;
};

Answer Exception(std::uint8_t code) { return Result<std::uint8_t>(code); }
Answer Timeout() {
  return Result<std::uint8_t>(std::unexpected(Error{ErrorKind::kTimeout, 0, "no response"}));
}
Answer EndsLink() {
  return Result<std::uint8_t>(
      std::unexpected(Error{ErrorKind::kClosed, 0, "connection closed by the device"}));
}
bool Covers(const Request& r, int address) {
  return r.address <= address && address < r.address + r.quantity;
}
// A device without registers 3 and 4.
Answer Unmapped34(const Request& r) {
  return Covers(r, 3) || Covers(r, 4) ? Exception(2) : Answer{};
}

class SourceFaults : public ::testing::Test {
 protected:
  SourceFaults() : manager_(clock_, device_.Links()) {
    for (int address = 0; address < 12; ++address) device_.holding[address] = address + 10;
    project::Device d = testing::MemoryDevice("d1", "PLC");
    d.limits.maxGap = 2;
    project_.devices.push_back(d);
  }
  void Layout(const std::vector<std::pair<int, int>>& tags) {
    project_.tags.clear();
    for (const auto& [address, registers] : tags) {
      project::Tag t;
      t.tagId = "h" + std::to_string(address);
      t.name = t.tagId;
      t.enabled = true;
      t.source = {
          .deviceId = "d1", .registerType = "holding", .address = address, .quantity = registers};
      t.dataType = registers == 2 ? "uint32" : "uint16";
      t.pollIntervalMs = 1000;
      project_.tags.push_back(t);
    }
  }
  ~SourceFaults() override {
    if (source_) source_->Close();
  }

  void Start() {
    source_ = NewSource(
        manager_, project_, [](std::string_view, std::string_view) {}, clock_);
    source_->Start({}, [this](tags::Value v) {
      std::lock_guard lock(mu_);
      good_[v.tagId] = v.quality == tags::kGood;
    });
  }
  std::uint64_t Cycles() { return source_->Status().at(0).cycles; }
  void WaitRounds(std::uint64_t cycles) {
    ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
      return Cycles() >= cycles && clock_.Sleepers() >= 1;
    })) << "cycles "
        << Cycles();
  }
  int Good() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [id, good] : good_) n += good ? 1 : 0;
    return n;
  }

  base::FakeClock clock_;
  FakeDevice device_{&clock_};
  Manager manager_;
  project::Project project_;
  std::unique_ptr<Source> source_;
  std::mutex mu_;
  std::map<std::string, bool> good_;
};

TEST_F(SourceFaults, EachFaultCostsWhatItMustAndPasses) {
  std::atomic<int> once = 0;
  const Row rows[] = {
      // A refusal that passes: the block's tags are read alone that round, all answer, and
      // nothing is marked: the next round is two blocks again.
      {"transient exception",
       [&](const Request& r) { return r.quantity > 1 && once++ == 0 ? Exception(4) : Answer{}; },
       {0s, 1s, 1s},
       {true, true, false},
       {6, 2, 2},
       {6, 6, 6}},
      // Busy is the device's state, not its registers': no block is read tag by tag for it
      // and nothing is marked, so it costs no more requests than a good round.
      {"busy for 12 s",
       [](const Request&) { return Exception(6); },
       {0s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s},
       {true, true, true, true, true, true, true, true, true, true, true, true, false, false},
       {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 6}},
      // One register refused for good: its block is read tag by tag twice, then the tag is read
      // apart at its own pace (from 2 s) and the others' blocks keep clear of it. Once it answers
      // it is read with the others again.
      {"one tag always refused",
       [](const Request& r) { return Covers(r, 2) ? Exception(2) : Answer{}; },
       {0s, 1s, 1s, 1s, 1s, 1s, 1s},
       {true, true, true, true, true, false, false},
       {6, 6, 3, 4, 4, 4, 2},
       {5, 5, 5, 5, 5, 6, 6}},
      // The same mark ends after its time: the tag is read with the others again, and marked
      // again from its two refusals.
      {"a refused tag's mark ends",
       [](const Request& r) { return Covers(r, 2) ? Exception(2) : Answer{}; },
       {0s, 1s, 1s, sources::kMarkFor, 1s, 1s},
       {true, true, true, true, true, true},
       {6, 6, 3, 6, 6, 3},
       {5, 5, 5, 5, 5, 5}},
      // A silent unit: the first round costs the block and its first tag, then one time-out a
      // round, backed off (2, 4 s), each block in turn; once back, two blocks a round.
      {"silent unit",
       [](const Request&) { return Timeout(); },
       {0s, 2s, 4s, 8s, 1s},
       {true, true, true, false, false},
       {2, 1, 1, 2, 2},
       {0, 0, 0, 6, 6}},
      // A block that times out while the device answers the rest: its tags are read alone that
      // round and answer; the others keep their rate and nothing is marked.
      {"a block that times out",
       [](const Request& r) { return r.address == 0 && r.quantity == 4 ? Timeout() : Answer{}; },
       {0s, 1s, 1s, 1s},
       {true, true, true, false},
       {6, 6, 6, 2},
       {6, 6, 6, 6}},
      // A device failure of the block, each round, while its tags answer alone: the device's
      // state, not registers it lacks, so the block is tried every round.
      {"a block the device fails",
       [](const Request& r) { return r.address == 0 && r.quantity > 1 ? Exception(4) : Answer{}; },
       {0s, 1s, 1s, 1s},
       {true, true, true, true},
       {6, 6, 6, 6},
       {6, 6, 6, 6}},
      // Unmapped registers (3, 4) inside the block 0..5, whose tags (a two-register one at 0)
      // answer alone: the block, then its tags, twice; then the tags without it (0..2 and 5),
      // three requests a round, until the block is tried again, refused again and split at once.
      {"a block with a hole",
       Unmapped34,
       {0s, 1s, 1s, 1s, sources::kManyAgainAfter, 1s},
       {true, true, true, true, true, true},
       {5, 5, 3, 3, 5, 3},
       {5, 5, 5, 5, 5, 5},
       {{0, 2}, {2, 1}, {5, 1}, {10, 1}, {11, 1}}},
      // The same hole filled while the block is split: the tags are read without it until it is
      // tried again, then it is one block again.
      {"a hole filled while split",
       Unmapped34,
       {0s, 1s, 1s, 1s, sources::kManyAgainAfter, 1s},
       {true, true, false, false, false, false},
       {5, 5, 3, 3, 2, 2},
       {5, 5, 5, 5, 5, 5},
       {{0, 2}, {2, 1}, {5, 1}, {10, 1}, {11, 1}}},
      // A register whose read makes the device end the link, inside a block: the block's loss
      // backs the link off (2 s) and has the next round read tag by tag, where the register's
      // own loss, after two answers of the round, makes it suspect and the link is made again at
      // once for the tags after it. Read after the others it ends the link again and is read
      // apart at its own pace (2 s, then 4 s ...), the link made again at once: the other tags
      // keep their blocks and every round.
      {"a register that ends the link",
       [](const Request& r) { return Covers(r, 2) ? EndsLink() : Answer{}; },
       {0s, 2s, 4s, 1s, 1s, 1s, 1s, 1s, 1s},
       {true, true, true, true, true, true, true, true, true},
       {1, 6, 4, 3, 4, 3, 3, 3, 4},
       {0, 5, 5, 5, 5, 5, 5, 5, 5}},
      // The same read one tag per request: the register's first loss makes it suspect and the
      // round goes on, on a link made again at once; its second loss reads it apart.
      {"a register that ends the link, one tag per request",
       [](const Request& r) { return Covers(r, 2) ? EndsLink() : Answer{}; },
       {0s, 2s, 1s, 1s, 1s, 1s, 1s},
       {true, true, true, true, true, true, true},
       {6, 6, 5, 6, 5, 5, 5},
       {5, 5, 5, 5, 5, 5, 5},
       {},
       0},
      // Two registers side by side whose reads end the link. The block's loss has the next
      // round read tag by tag: the first register's loss after two answers makes it suspect,
      // and the second, read first on the link made again at once, backs the link off. From
      // then on neither is read first on a link made again at once for the others after the
      // other's loss (that loss would tell nothing and back the link off again): it waits for
      // the next round, read after the others. The four other tags read GOOD every round.
      {"two registers that end the link",
       [](const Request& r) { return Covers(r, 2) || Covers(r, 3) ? EndsLink() : Answer{}; },
       {0s, 2s, 4s, 1s, 1s, 1s, 1s, 1s, 1s},
       {true, true, true, true, true, true, true, true, true},
       {1, 4, 3, 3, 3, 3, 3, 2, 2},
       {0, 2, 4, 4, 4, 4, 4, 4, 4}},
      // The same one tag per request.
      {"two registers that end the link, one tag per request",
       [](const Request& r) { return Covers(r, 2) || Covers(r, 3) ? EndsLink() : Answer{}; },
       {0s, 2s, 4s, 1s, 1s, 1s, 1s, 1s, 1s},
       {true, true, true, true, true, true, true, true, true},
       {4, 5, 5, 5, 5, 5, 4, 4, 5},
       {2, 4, 4, 4, 4, 4, 4, 4, 4},
       {},
       0},
      // A device that ends every link after one answer: a read that meets the ended link goes
      // out on no link and is charged to no tag; the link is backed off (2, 4, 8 s) and the
      // round ends, so the next one starts with the tags it did not read: each block in turn.
      {"a device that ends every link",
       [](const Request&) { return Answer{}; },
       {0s, 2s, 4s, 8s},
       {true, true, true, true},
       {1, 1, 1, 1},
       {4, 2, 4, 2},
       {},
       100,
       true},
      // The same one tag per request: every tag in turn, none left unread.
      {"a device that ends every link, one tag per request",
       [](const Request&) { return Answer{}; },
       {0s, 2s, 4s, 8s, 16s, 32s},
       {true, true, true, true, true, true},
       {1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {},
       0,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    project_.devices[0].limits.maxBlockSize = row.maxBlockSize;
    device_.endsLinks = row.endsLinks;
    Layout(row.tags.empty()
               ? std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {10, 1}, {11, 1}}
               : row.tags);
    std::atomic<bool> on = false;  // read on the rounds' task
    device_.SetHook([&](const Request& r) { return on ? row.fault(r) : Answer{}; });
    device_.ClearRequests();
    {
      std::lock_guard lock(mu_);
      good_.clear();
    }
    Start();
    std::vector<std::size_t> requests;
    std::vector<int> good;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      on = row.on[i];
      const std::uint64_t before = i == 0 ? 0 : Cycles();
      if (i > 0) clock_.Advance(row.steps[i]);
      WaitRounds(before + 1);
      requests.push_back(device_.Requests().size());
      device_.ClearRequests();
      good.push_back(Good());
    }
    EXPECT_EQ(requests, row.requests);
    EXPECT_EQ(good, row.good);
    source_->Close();
    source_.reset();
  }
}

// Block reads that fail while single reads answer are given up for ten minutes; a device that then
// goes away and will not take the next dial may come back restarted, so the link after that failed
// dial tries blocks again at once. The dials keep the bus's back-off.
TEST_F(SourceFaults, AFailedDialLetsTheNextLinkTryBlocksAgain) {
  project_.devices[0].limits.reconnectIntervalMs = 1000;
  Layout({{0, 1}, {1, 1}, {2, 1}, {3, 1}});
  std::atomic<bool> blocksFail = true;  // read on the rounds' task
  std::atomic<bool> endLink = false;
  device_.SetHook([&](const Request& r) -> Answer {
    if (endLink.exchange(false)) return EndsLink();
    return blocksFail && r.quantity > 1 ? Timeout() : Answer{};
  });
  const auto blockRead = [&] {
    for (const Request& r : device_.Requests()) {
      if (r.quantity > 1) return true;
    }
    return false;
  };
  Start();
  WaitRounds(1);
  std::uint64_t round = 1;
  const auto next = [&](base::Duration by) {
    device_.ClearRequests();
    clock_.Advance(by);
    WaitRounds(++round);
  };
  for (int i = 0; i < 3; ++i) next(1s);
  next(1s);
  ASSERT_FALSE(blockRead()) << "blocks are not given up after failing three rounds";
  blocksFail = false;
  next(1s);
  ASSERT_FALSE(blockRead());

  device_.FailOpens({Error{ErrorKind::kRefused, 0, "connection refused"}});
  endLink = true;
  const int opens = device_.Opens();
  next(1s);  // the link ends, the dial after it fails
  ASSERT_EQ(device_.Opens(), opens + 1);
  // No dial before the bus's back-off (1 s) has run out.
  const std::uint64_t cycles = Cycles();
  clock_.Advance(900ms);
  EXPECT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Cycles(), cycles);
  EXPECT_EQ(device_.Opens(), opens + 1);
  next(100ms);
  EXPECT_EQ(device_.Opens(), opens + 2);
  EXPECT_TRUE(blockRead()) << "the new link reads one tag per request still";
  EXPECT_EQ(Good(), 4);
}

}  // namespace fault_table
}  // namespace
}  // namespace tarveloquin::protocols::modbus
