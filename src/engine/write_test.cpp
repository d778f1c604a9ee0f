#include "engine/write.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/destination.hpp"
#include "engine/step_values.hpp"
#include "engine/traffic.hpp"
#include "project/normalize.hpp"
#include "sources/registry.hpp"
#include "tags/codec.hpp"
#include "tags/convert.hpp"
#include "transform/steps.hpp"

namespace tarveloquin::engine {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A protocol served by text addresses and one by register addresses, registered for the test's
// lifetime so the write path can ask the registry how a protocol addresses its tags.
constexpr std::string_view kTextProtocol = "test-text";
constexpr std::string_view kRegisterProtocol = "test-registers";

sources::Factory NoFactory() {
  return [](const project::Project&, const std::vector<project::Device>&,
            const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
    return base::Fail("not built in this test");
  };
}

class FakeWriter : public sources::Driver, public sources::Writer {
 public:
  void Close() override {}
  void Start(const base::Context&, sources::Emit) override {}
  std::vector<device::Status> Status() override { return {}; }
  base::Status Write(const base::Context& ctx, const sources::WriteRequest& request) override {
    requests.push_back(request);
    deadline = ctx.Deadline();
    return answer;
  }
  bool CanWrite() const override { return canWrite; }

  std::vector<sources::WriteRequest> requests;
  std::optional<base::SteadyTime> deadline;
  base::Status answer;
  bool canWrite = true;
};

project::Tag WriteTag(std::string id, std::string name, std::string deviceId) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.enabled = true;
  t.source.deviceId = std::move(deviceId);
  t.source.registerType = "holding";
  t.source.quantity = 1;
  t.dataType = "uint16";
  t.access = "rw";
  return t;
}

project::Device WriteDevice(std::string id, std::string name, std::string_view protocol) {
  project::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.enabled = true;
  d.protocol = std::string(protocol);
  return d;
}

// One running project with a writing driver for both test protocols, and the engine's side of a
// write: the counter, the store with an ingest that applies the tag's transforms, the ring, the
// log.
class WriteTest : public ::testing::Test {
 public:
  WriteTest()
      : textEntry(NoFactory(), sources::Addressing::kText, {std::string(kTextProtocol)}),
        registerEntry(NoFactory(), sources::Addressing::kRegister,
                      {std::string(kRegisterProtocol)}),
        store(clock) {
    project.devices.push_back(WriteDevice("d1", "Press", kRegisterProtocol));
    project.devices.push_back(WriteDevice("d2", "Label", kTextProtocol));
    project.tags.push_back(WriteTag("t1", "Speed", "d1"));
    writers[std::string(kRegisterProtocol)] = &writer;
    writers[std::string(kTextProtocol)] = &writer;
    deps.begin = [this] {
      std::lock_guard lock(mu);
      WriteScope scope;
      scope.id = ++seq;
      if (!running) return scope;
      scope.project = &project;
      scope.tag = [this](std::string_view id) -> std::optional<project::Tag> {
        for (const project::Tag& t : project.tags) {
          if (t.tagId == id) return t;
        }
        return std::nullopt;
      };
      scope.writers = &writers;
      return scope;
    };
    deps.store = &store;
    deps.ingest = [this](const project::Tag& tag, tags::Value v) {
      auto applied = transform::Apply(StepValueOf(v.value), tag);
      ASSERT_TRUE(applied) << applied.error().Message();
      v.value = AnyValueOf(applied->value);
      store.Update(std::move(v));
    };
    deps.writes = &ring;
    deps.logf = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu);
      log.push_back(std::string(level) + " " + std::string(message));
    };
    deps.clock = &clock;
  }

  project::Tag& Tag(std::string_view id = "t1") {
    for (project::Tag& t : project.tags) {
      if (t.tagId == id) return t;
    }
    ADD_FAILURE() << "no tag " << id;
    return project.tags.front();
  }

  WriteOutcome Write(const Json& value, std::string_view tagId = "t1",
                     std::string_view user = "alice") {
    return engine::Write(deps, base::Context(), tagId, value, "api", user);
  }

  sources::TestEntry textEntry;
  sources::TestEntry registerEntry;
  base::FakeClock clock;
  tags::Store store;
  diag::Ring<WriteEvent> ring{1000};
  std::mutex mu;
  std::uint64_t seq = 0;
  bool running = true;
  project::Project project;
  FakeWriter writer;
  WriterTable writers;
  std::vector<std::string> log;
  WriteDeps deps;
};

// Every way a write can end short of success, in the order the checks run: each case breaks one
// thing of a tag that would otherwise be written, so an earlier check never hides a later one.
TEST_F(WriteTest, RefusalsAndFailuresInCheckOrder) {
  struct Case {
    std::string name;
    std::function<void(WriteTest&)> setup;
    Json value;
    std::string tagId;
    std::string status;
    std::string error;
    bool badValue;
    bool reachesDriver;
  };
  const std::vector<Case> cases = {
      {"idle", [](WriteTest& f) { f.running = false; }, 5, "t1", "refused",
       "write refused: no project is running", false, false},
      {"unknown tag", [](WriteTest&) {}, 5, "nope", "refused",
       "write refused: tag \"nope\" is not in the running project", false, false},
      {"disabled", [](WriteTest& f) { f.Tag().enabled = false; }, 5, "t1", "refused",
       "write refused: tag Speed is disabled", false, false},
      {"disabled calculated",
       [](WriteTest& f) {
         f.Tag().enabled = false;
         f.Tag().expression = "a + 1";
       },
       5, "t1", "refused", "write refused: tag Speed is disabled", false, false},
      {"calculated", [](WriteTest& f) { f.Tag().expression = "a + 1"; }, 5, "t1", "refused",
       "write refused: tag Speed is calculated; there is no device to write to", false, false},
      {"empty access", [](WriteTest& f) { f.Tag().access = ""; }, 5, "t1", "refused",
       "write refused: tag Speed is read-only; set its access to read/write in the editor to "
       "allow writes",
       false, false},
      {"access r", [](WriteTest& f) { f.Tag().access = "r"; }, 5, "t1", "refused",
       "write refused: tag Speed is read-only; set its access to read/write in the editor to "
       "allow writes",
       false, false},
      {"access RW is not rw", [](WriteTest& f) { f.Tag().access = "RW"; }, 5, "t1", "refused",
       "write refused: tag Speed is read-only; set its access to read/write in the editor to "
       "allow writes",
       false, false},
      {"no device", [](WriteTest& f) { f.Tag().source.deviceId = "gone"; }, 5, "t1", "refused",
       "write refused: tag Speed has no device", false, false},
      {"device disabled", [](WriteTest& f) { f.project.devices[0].enabled = false; }, 5, "t1",
       "refused", "write refused: device Press is disabled", false, false},
      {"no writer", [](WriteTest& f) { f.writers.erase(std::string(kRegisterProtocol)); }, 5, "t1",
       "refused", "write refused: test-registers is read-only in this runtime", false, false},
      {"not a boolean", [](WriteTest& f) { f.Tag().source.registerType = "coil"; }, "yes", "t1",
       "refused", "write refused: bad value: tag Speed: needs true or false, got yes", true, false},
      {"not a text", [](WriteTest& f) { f.Tag().dataType = "ascii"; }, nullptr, "t1", "refused",
       "write refused: bad value: tag Speed: needs text", true, false},
      {"not a number", [](WriteTest&) {}, "fast", "t1", "refused",
       "write refused: bad value: \"fast\" is not a number for uint16 tag Speed", true, false},
      {"a number with more after it", [](WriteTest&) {}, "12abc", "t1", "refused",
       "write refused: bad value: \"12abc\" is not a number for uint16 tag Speed", true, false},
      {"a text out of range", [](WriteTest& f) { f.Tag().dataType = "int16"; }, "70000", "t1",
       "refused",
       "write refused: bad value: tag Speed: 70000 is outside the int16 range -32768..32767", true,
       false},
      {"reverse fails",
       [](WriteTest& f) { f.Tag().transforms.push_back(project::Transform{.type = "invert"}); }, 5,
       "t1", "refused",
       "write refused: bad value: tag Speed: transform 1 (invert): needs a Boolean value", true,
       false},
      {"unknown data type", [](WriteTest& f) { f.Tag().dataType = "int24"; }, 5, "t1", "refused",
       "write refused: tag Speed has an unknown data type \"int24\"", false, false},
      {"encoding fails", [](WriteTest& f) { f.Tag().dataType = "int16"; }, 70000, "t1", "refused",
       "write refused: bad value: tag Speed: 70000 is outside the int16 range -32768..32767", true,
       false},
      {"driver read-only",
       [](WriteTest& f) {
         f.writer.answer = std::unexpected(base::Error::Wrap(
             "read-only: input registers are read-only on Modbus", sources::ReadOnlyError()));
       },
       5, "t1", "refused",
       "write refused: tag Speed: read-only: input registers are read-only on Modbus", false, true},
      {"driver fails",
       [](WriteTest& f) {
         f.writer.answer = std::unexpected(base::Error("i/o timeout", &base::kTimeout));
       },
       5, "t1", "failed", "i/o timeout", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTest& f = *this;
    f.running = true;
    f.project.devices[0].enabled = true;
    f.project.tags[0] = WriteTag("t1", "Speed", "d1");
    f.writers[std::string(kRegisterProtocol)] = &f.writer;
    f.writer = FakeWriter();
    f.ring.Clear();
    f.log.clear();
    c.setup(f);

    WriteOutcome out = Write(c.value, c.tagId);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(), c.error);
    EXPECT_EQ(base::Is(out.status.error(), adapter::kWriteRefused), c.status == "refused");
    EXPECT_EQ(base::Is(out.status.error(), adapter::kBadValue), c.badValue);
    EXPECT_EQ(out.event.status, c.status);
    EXPECT_EQ(out.event.error, c.error);
    EXPECT_EQ(out.event.value, c.value);
    EXPECT_EQ(f.writer.requests.size(), c.reachesDriver ? 1U : 0U);
    EXPECT_FALSE(f.store.Get("t1")) << "a write that did not succeed changed the store";
    std::vector<WriteEvent> recorded = f.ring.Snapshot();
    ASSERT_EQ(recorded.size(), 1U);
    EXPECT_EQ(recorded[0], out.event);
    ASSERT_EQ(f.log.size(), 1U);
    if (c.status == "refused") {
      EXPECT_EQ(f.log[0], "warning write refused: tag " + c.tagId + " by api (alice): " + c.error);
    } else {
      EXPECT_EQ(f.log[0], "warning write failed: Press.Speed = 5 by api (alice): " + c.error);
    }
  }
}

// The order itself: a write that breaks every check at once is repaired one fault at a time, and
// each repair uncovers the next check's message. A check that ran early would show its message
// before its turn.
TEST_F(WriteTest, EachRepairUncoversTheNextCheck) {
  running = false;
  writers.clear();
  project.devices[0].enabled = false;
  project::Tag& tag = Tag();
  tag.tagId = "t0";
  tag.enabled = false;
  tag.expression = "a + 1";
  tag.access = "r";
  tag.source.deviceId = "gone";
  tag.dataType = "int24";  // unknown, so the value must be a number
  tag.bit = 3;
  writer.answer =
      std::unexpected(base::Error::Wrap("read-only: coils only", sources::ReadOnlyError()));

  struct Step {
    std::string status;  // of the write before the repair
    std::string error;
    bool badValue;
    std::function<void(WriteTest&)> repair;
  };
  const std::vector<Step> steps = {
      {"refused", "write refused: no project is running", false,
       [](WriteTest& f) { f.running = true; }},
      {"refused", "write refused: tag \"t1\" is not in the running project", false,
       [](WriteTest& f) { f.project.tags[0].tagId = "t1"; }},
      {"refused", "write refused: tag Speed is disabled", false,
       [](WriteTest& f) { f.Tag().enabled = true; }},
      {"refused", "write refused: tag Speed is calculated; there is no device to write to", false,
       [](WriteTest& f) { f.Tag().expression.clear(); }},
      {"refused",
       "write refused: tag Speed is read-only; set its access to read/write in the editor to "
       "allow writes",
       false, [](WriteTest& f) { f.Tag().access = "w"; }},
      {"refused", "write refused: tag Speed has no device", false,
       [](WriteTest& f) { f.Tag().source.deviceId = "d1"; }},
      {"refused", "write refused: device Press is disabled", false,
       [](WriteTest& f) { f.project.devices[0].enabled = true; }},
      {"refused", "write refused: test-registers is read-only in this runtime", false,
       [](WriteTest& f) { f.writers[std::string(kRegisterProtocol)] = &f.writer; }},
      {"refused", "write refused: bad value: \"on\" is not a number for int24 tag Speed", true,
       [](WriteTest& f) {
         // A mapped tag takes text; "on" is not mapped yet.
         f.Tag().transforms.push_back(
             project::Transform{.type = "map", .mapping = {{"false", "off"}}});
       }},
      {"refused",
       "write refused: bad value: tag Speed: transform 1 (map): \"on\" is not one of the mapped "
       "values",
       true, [](WriteTest& f) { f.Tag().transforms[0].mapping["true"] = "on"; }},
      {"refused", "write refused: tag Speed has an unknown data type \"int24\"", false,
       [](WriteTest& f) { f.Tag().dataType = "bit"; }},
      {"refused",
       "write refused: bad value: tag Speed: a bit write needs the register's current value, "
       "which has not been read yet",
       true,
       [](WriteTest& f) {
         f.store.Update(tags::Value{.tagId = "t1", .raw = {0x00F0}, .quality = tags::kGood});
       }},
      {"refused", "write refused: tag Speed: read-only: coils only", false,
       [](WriteTest& f) {
         f.writer.answer = std::unexpected(base::Error("i/o timeout", &base::kTimeout));
       }},
      {"failed", "i/o timeout", false, [](WriteTest& f) { f.writer.answer = {}; }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.error);
    WriteOutcome out = Write("on");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.event.status, s.status);
    EXPECT_EQ(out.status.error().Message(), s.error);
    EXPECT_EQ(base::Is(out.status.error(), adapter::kWriteRefused), s.status == "refused");
    EXPECT_EQ(base::Is(out.status.error(), adapter::kBadValue), s.badValue);
    s.repair(*this);
  }
  WriteOutcome out = Write("on");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(out.event.status, "ok");
  EXPECT_THAT(out.event.raw, ElementsAre(0x00F8));
}

TEST_F(WriteTest, ConfirmedWriteIsReversedEncodedAndIngested) {
  Tag().scale = 2;
  Tag().unit = "rpm";
  auto before = std::chrono::steady_clock::now();
  WriteOutcome out = Write("50", "t1", "  ");

  ASSERT_TRUE(out.status) << out.status.error().Message();
  ASSERT_EQ(writer.requests.size(), 1U);
  EXPECT_EQ(writer.requests[0].value, Json(25.0));
  EXPECT_THAT(writer.requests[0].words, ElementsAre(25));
  EXPECT_EQ(writer.requests[0].tag.tagId, "t1");
  ASSERT_TRUE(writer.deadline);
  EXPECT_GE(*writer.deadline, before + kWriteTimeout);
  EXPECT_LE(*writer.deadline, std::chrono::steady_clock::now() + kWriteTimeout);

  // The event keeps what the requester sent, not the converted or raw value.
  EXPECT_EQ(out.event.value, Json("50"));
  EXPECT_THAT(out.event.raw, ElementsAre(25));
  EXPECT_EQ(out.event.status, "ok");
  EXPECT_EQ(out.event.error, "");
  EXPECT_EQ(out.event.tag, "Speed");
  EXPECT_EQ(out.event.device, "Press");
  EXPECT_EQ(out.event.user, "  ");
  EXPECT_EQ(out.event.time, clock.Now());

  auto stored = store.Get("t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value, tags::AnyValue(50.0));
  EXPECT_EQ(stored->quality, tags::kGood);
  EXPECT_THAT(stored->raw, ElementsAre(25));
  EXPECT_EQ(stored->sourceTimestamp, clock.Now());
  // A blank user adds no " (...)".
  EXPECT_THAT(log, ElementsAre("info write: Press.Speed = 50 by api (0 ms)"));
}

TEST_F(WriteTest, EventJsonLeavesOutEmptyFields) {
  WriteOutcome refused = Write(5, "nope", "");
  Json j = ToJson(refused.event);
  EXPECT_EQ(j.dump(),
            R"({"id":1,"time":"2026-01-01T00:00:00Z","tagId":"nope","tag":"","device":"",)"
            R"("value":5,"source":"api","status":"refused",)"
            R"("error":"write refused: tag \"nope\" is not in the running project",)"
            R"("durationMs":0.0})");
  WriteOutcome done = Write(7);
  j = ToJson(done.event);
  EXPECT_EQ(j["raw"], Json::parse("[7]"));
  EXPECT_EQ(j["user"], "alice");
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(WriteTest, CoilTakesTextTrueAsOneWord) {
  Tag().source.registerType = "coil";
  Tag().dataType = "uint16";  // a coil is a bool whatever the data type says
  WriteOutcome out = Write("true");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  ASSERT_EQ(writer.requests.size(), 1U);
  EXPECT_EQ(writer.requests[0].value, Json(true));
  EXPECT_THAT(writer.requests[0].words, ElementsAre(1));
  EXPECT_EQ(store.Get("t1")->value, tags::AnyValue(true));
}

// A bit is written into the register's last usable reading; without one the encoder refuses
// rather than clearing the other fifteen bits.
TEST_F(WriteTest, BitWriteUsesCurrentWordsOnlyWhenUsable) {
  Tag().dataType = "bit";
  Tag().bit = 3;
  store.Update(tags::Value{
      .tagId = "t1", .value = false, .raw = {0x00F0}, .quality = tags::kGood, .error = ""});
  WriteOutcome set = Write(true);
  ASSERT_TRUE(set.status) << set.status.error().Message();
  ASSERT_EQ(writer.requests.size(), 1U);
  EXPECT_THAT(writer.requests[0].words, ElementsAre(0x00F8));
  EXPECT_EQ(store.Get("t1")->value, tags::AnyValue(true));

  store.SetQuality("t1", tags::kTimeout, "no answer");
  WriteOutcome stale = Write(false);
  ASSERT_FALSE(stale.status);
  EXPECT_TRUE(base::Is(stale.status.error(), adapter::kBadValue));
  EXPECT_EQ(stale.status.error().Message(),
            "write refused: bad value: tag Speed: a bit write needs the register's current "
            "value, which has not been read yet");
  EXPECT_TRUE(stale.event.raw.empty());
  EXPECT_EQ(writer.requests.size(), 1U);
}

// A text-addressed protocol has no register count of its own, so an "ascii" text may grow the
// word count; a "hex" text counts its fields and never reaches past the words it writes out.
TEST_F(WriteTest, TextWordCounts) {
  struct Case {
    std::string name;
    std::string_view protocol;
    std::string dataType;
    std::int64_t quantity;
    std::string text;
    std::vector<std::uint16_t> words;  // empty: refused as a bad value
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ascii grows on text addressing",
       kTextProtocol,
       "ascii",
       2,
       "HELLO WORLD",
       {0x4845, 0x4C4C, 0x4F20, 0x574F, 0x524C, 0x4400},
       ""},
      {"ascii within quantity", kTextProtocol, "ascii", 4, "AB", {0x4142, 0, 0, 0}, ""},
      {"ascii on register addressing",
       kRegisterProtocol,
       "ascii",
       2,
       "HELLO WORLD",
       {},
       "write refused: bad value: tag Speed: text is 11 characters, the tag holds 4"},
      {"hex counts fields, not bytes", kTextProtocol, "hex", 2, "12AB 00FF", {0x12AB, 0x00FF}, ""},
      {"hex grows by fields", kTextProtocol, "hex", 1, "12ab,00FF 1", {0x12AB, 0x00FF, 0x0001}, ""},
      {"hex pads to quantity", kTextProtocol, "hex", 3, "12AB", {0x12AB, 0, 0}, ""},
      {"hex on register addressing",
       kRegisterProtocol,
       "hex",
       1,
       "12AB 00FF",
       {},
       "write refused: bad value: tag Speed: 2 hex words given, the tag holds 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project.devices[0].protocol = std::string(c.protocol);
    Tag().dataType = c.dataType;
    Tag().source.quantity = c.quantity;
    writer.requests.clear();
    WriteOutcome out = Write(c.text);
    if (c.words.empty()) {
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().Message(), c.error);
      EXPECT_TRUE(base::Is(out.status.error(), adapter::kBadValue));
      EXPECT_TRUE(writer.requests.empty());
      continue;
    }
    ASSERT_TRUE(out.status) << out.status.error().Message();
    ASSERT_EQ(writer.requests.size(), 1U);
    EXPECT_EQ(writer.requests[0].words, c.words);
    EXPECT_EQ(out.event.raw, c.words);
  }
}

TEST_F(WriteTest, IdentifiersComeFromTheSharedCounter) {
  TrafficDeps traffic{.ring = nullptr, .nextId = [this] {
                        std::lock_guard lock(mu);
                        return ++seq;
                      }};
  diag::Ring<ModbusTraffic> frames(10);
  traffic.ring = &frames;
  WriteOutcome first = Write(1);
  OnModbusTraffic(traffic, modbus::TrafficEvent{.tx = true, .raw = {1, 3}, .status = "sent"});
  WriteOutcome second = Write(2);
  frames.SetEnabled(false);
  OnModbusTraffic(traffic, modbus::TrafficEvent{.tx = true, .raw = {1, 3}, .status = "sent"});
  WriteOutcome third = Write(3);

  EXPECT_EQ(first.event.id, 1U);
  ASSERT_EQ(frames.Snapshot().size(), 1U);
  EXPECT_EQ(frames.Snapshot()[0].id, 2U);
  EXPECT_EQ(second.event.id, 3U);
  // A switched-off traffic ring draws no identifier.
  EXPECT_EQ(third.event.id, 4U);
}

// A value written to a tag in the tag's kind. A text written to a number tag is a number in full,
// whole where the tag's values are whole: never the leading number of a text ("12abc" is not 12).
TEST(CoerceKindTest, Conversions) {
  struct Case {
    std::string dataType;  // of the tag "T"; "" for a type this runtime does not know
    Json value;
    std::optional<Json> want;  // nothing: the error below
    std::string error;
    double scale = 0;
    bool convert = false;  // the tag converts units
  };
  const std::vector<Case> cases = {
      {"bool", true, Json(true), ""},
      {"bool", " On ", Json(true), ""},
      {"bool", "FALSE", Json(false), ""},
      {"bool", 0.5, Json(true), ""},
      {"bool", 0, Json(false), ""},
      {"bool", "yes", std::nullopt, "tag T: needs true or false, got yes"},
      {"bool", "12abc", std::nullopt, "tag T: needs true or false, got 12abc"},
      {"bool", nullptr, std::nullopt, "tag T: needs true or false, got null"},
      {"ascii", "abc", Json("abc"), ""},
      {"ascii", 1e6, Json("1e+06"), ""},
      {"ascii", 2.5, Json("2.5"), ""},
      {"ascii", 12, Json("12"), ""},
      {"ascii", false, Json("false"), ""},
      {"ascii", nullptr, std::nullopt, "tag T: needs text"},
      {"float32", "12.5", Json(12.5), ""},
      {"float32", " -0.5 ", Json(-0.5), ""},
      {"float32", "+4", Json(4.0), ""},
      {"float32", "1e3", Json(1000.0), ""},
      {"float32", ".5", Json(0.5), ""},
      {"float32", "5.", Json(5.0), ""},
      {"float32", true, Json(1.0), ""},
      {"float32", 7, Json(7.0), ""},
      {"float32", "12abc", std::nullopt, "\"12abc\" is not a number for float32 tag T"},
      {"float32", "fast", std::nullopt, "\"fast\" is not a number for float32 tag T"},
      {"float32", "", std::nullopt, "\"\" is not a number for float32 tag T"},
      {"float32", "1e", std::nullopt, "\"1e\" is not a number for float32 tag T"},
      {"float32", "-", std::nullopt, "\"-\" is not a number for float32 tag T"},
      {"float32", "nan", std::nullopt, "\"nan\" is not a number for float32 tag T"},
      {"float32", "Inf", std::nullopt, "\"Inf\" is not a number for float32 tag T"},
      {"float32", "0x1p4", std::nullopt, "\"0x1p4\" is not a number for float32 tag T"},
      {"float32", "1 2", std::nullopt, "\"1 2\" is not a number for float32 tag T"},
      {"float32", Json::parse("[1]"), std::nullopt, "tag T: needs a number, got [1]"},
      {"float64", "2026-01-01T00:00:00Z", std::nullopt,
       "\"2026-01-01T00:00:00Z\" is not a number for float64 tag T"},
      {"float64", "1e999", std::nullopt, "\"1e999\" is not a finite number for float64 tag T"},
      {"int16", "12", Json(12.0), ""},
      {"int16", " -7\t", Json(-7.0), ""},
      {"int16", 12.5, std::nullopt, "12.5 is not a whole number for int16 tag T"},
      {"uint16", -0.4, std::nullopt, "-0.4 is not a whole number for uint16 tag T"},
      {"uint16", 65535.4, std::nullopt, "65535.4 is not a whole number for uint16 tag T"},
      {"uint16", 12.0, Json(12.0), ""},
      {"uint16", 70000, Json(70000.0), ""},  // whole: the encoder tells the range
      {"int16", 12.5, Json(12.5), "", 0.1},
      {"float32", 12.5, Json(12.5), ""},
      {"int16", "12abc", std::nullopt, "\"12abc\" is not a number for int16 tag T"},
      {"int16", "12.5", std::nullopt, "\"12.5\" is not a whole number for int16 tag T"},
      {"int16", "12.0", Json(12.0), ""},
      {"int16", "+5", Json(5.0), ""},
      {"int16", "0x10", std::nullopt, "\"0x10\" is not a number for int16 tag T"},
      {"int16", "1.25e1", std::nullopt, "\"1.25e1\" is not a whole number for int16 tag T"},
      {"int16", "70000", Json(70000.0), ""},  // a whole number: the encoder tells the range
      {"uint64", "1e3", Json(1000.0), ""},
      {"int32", "1e-1", std::nullopt, "\"1e-1\" is not a whole number for int32 tag T"},
      {"int16", "12.5", Json(12.5), "", 0.1},
      {"uint32", "2.5", Json(2.5), "", 0, true},
      {"", 3, Json(3.0), ""},
      {"", "3.5", Json(3.5), ""},
      {"", "3x", std::nullopt, "\"3x\" is not a number for tag T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataType + " " + c.value.dump());
    project::Tag tag;
    tag.name = "T";
    tag.dataType = c.dataType;
    tag.scale = c.scale;
    if (c.convert) tag.transforms.push_back({.type = "convert", .from = "degC", .to = "degF"});
    auto got = CoerceKind(tag, c.value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(got->type(), c.want->type());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Every caller from outside meets one rule for a fraction written to an integer tag, whatever
// form the number came in: refused with the same sentence, and nothing reaches the device. The
// gateway's own computed outputs are rounded as their settings say.
TEST_F(WriteTest, FractionsForIntegerTagsAreRefusedFromOutsideAndRoundedForOwnOutputs) {
  project::Tag floating = WriteTag("t2", "Level", "d1");
  floating.dataType = "float32";
  floating.source.quantity = 2;
  project.tags.push_back(floating);
  const float kFloatHalf = 12.5F;
  struct Case {
    std::string tagId;
    Json value;
    std::string sent;   // the value the device was handed; empty: nothing sent
    std::string error;  // behind "write refused: bad value: "
  };
  const std::vector<Case> cases = {
      {"t1", 12.0, "12", ""},
      {"t1", 12, "12", ""},
      {"t1", "12", "12", ""},
      {"t1", static_cast<double>(kFloatHalf), "",
       "12.5 is not a whole number for uint16 tag Speed"},
      {"t1", 12.5, "", "12.5 is not a whole number for uint16 tag Speed"},
      {"t1", "12.5", "", "\"12.5\" is not a whole number for uint16 tag Speed"},
      {"t1", 65535.4, "", "65535.4 is not a whole number for uint16 tag Speed"},
      {"t1", -0.4, "", "-0.4 is not a whole number for uint16 tag Speed"},
      {"t1", 65536, "", "tag Speed: 65536 is outside the uint16 range 0..65535"},
      {"t1", -1, "", "tag Speed: -1 is outside the uint16 range 0..65535"},
      {"t2", 12.5, "12.5", ""},
      {"t2", "12.5", "12.5", ""},
      {"t2", static_cast<double>(kFloatHalf), "12.5", ""},
      {"t2", 7, "7", ""},
  };
  for (std::string_view origin : {"api", "mqtt-in", "local-api", "opcua:ua", "mqtt:broker"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {} {}", origin, c.tagId, c.value.dump()));
      writer.requests.clear();
      WriteOutcome out = engine::Write(deps, base::Context(), c.tagId, c.value, origin, "");
      if (c.sent.empty()) {
        ASSERT_FALSE(out.status);
        EXPECT_TRUE(base::Is(out.status.error(), adapter::kBadValue));
        EXPECT_EQ(out.event.error, "write refused: bad value: " + c.error);
        EXPECT_TRUE(writer.requests.empty());
      } else {
        ASSERT_TRUE(out.status) << out.status.error().Message();
        ASSERT_EQ(writer.requests.size(), 1U);
        EXPECT_EQ(tags::FormatValue(tags::AnyValue::FromJson(writer.requests[0].value)), c.sent);
      }
    }
  }
  // A PID loop's or a sequence's computed output is rounded half away from zero.
  for (std::string_view origin : {kOriginPid, kOriginSequence}) {
    for (auto [value, words] : std::vector<std::pair<double, std::uint16_t>>{
             {12.5, 13}, {12.4, 12}, {65535.4, 65535}, {-0.4, 0}}) {
      SCOPED_TRACE(fmt::format("{} {}", origin, value));
      writer.requests.clear();
      WriteOutcome out = engine::Write(deps, base::Context(), "t1", value, origin, "");
      ASSERT_TRUE(out.status) << out.status.error().Message();
      ASSERT_EQ(writer.requests.size(), 1U);
      EXPECT_THAT(writer.requests[0].words, ElementsAre(words));
    }
  }
}

TEST(WritersOfTest, TakesWritingDriversByProtocolLaterWins) {
  std::vector<sources::Built> built;
  auto first = std::make_unique<FakeWriter>();
  auto second = std::make_unique<FakeWriter>();
  auto refusing = std::make_unique<FakeWriter>();
  refusing->canWrite = false;
  FakeWriter* firstPtr = first.get();
  FakeWriter* secondPtr = second.get();
  built.push_back({std::move(first), {"modbus-tcp", "modbus-rtu"}});
  built.push_back({std::move(second), {"modbus-rtu"}});
  built.push_back({std::move(refusing), {"snmp"}});

  WriterTable table = WritersOf(built);
  EXPECT_THAT(WriterProtocols(table), ElementsAre("modbus-rtu", "modbus-tcp"));
  EXPECT_EQ(table["modbus-tcp"], firstPtr);
  EXPECT_EQ(table["modbus-rtu"], secondPtr);
  EXPECT_TRUE(WriterProtocols(WritersOf({})).empty());
}

}  // namespace
}  // namespace tarveloquin::engine
