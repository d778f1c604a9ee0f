// The bounds on the text an "mqtt-in" device's tags keep: the longest text, the device's sum and
// the run's, with small limits.
#include "protocols/mqttsub/kept_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/catalogue.hpp"

namespace tarveloquin::protocols::mqttsub {
namespace {

using Verdict = KeptText::Verdict;

TEST(MqttInKeptText, LongestTextFollowsTheDevicesSetting) {
  struct Case {
    std::int64_t kib;  // 0: unset
    std::size_t want;
  } cases[] = {
      {0, 256 << 10}, {-5, 256 << 10}, {1, 1 << 10}, {512, 512 << 10}, {1 << 20, kDeviceText}};
  for (const Case& c : cases) {
    project::Device d;
    project::SetOwn(d, kTextKiBKey, c.kib);
    EXPECT_EQ(LongestText(d), c.want) << c.kib;
  }
}

// The setting's bounds as the design's validation reports them: 0 (unset) takes the default, a
// negative value or one past the device's sum is an error naming the key.
TEST(MqttInKeptText, ValidationBoundsTheLongestText) {
  struct Report final : project::DeviceReport {
    void Error(std::string_view field, std::string message) override {
      errors.push_back(fmt::format("{}: {}", field, message));
    }
    void Warning(std::string_view, std::string) override {}
    const project::Device* FindDevice(std::string_view) const override { return nullptr; }
    std::vector<std::string> errors;
  };
  const auto description = project::FindProtocol("mqtt-in");
  ASSERT_NE(description, nullptr);
  ASSERT_TRUE(description->checkDevice);
  const std::string error = "mqttTextKiB: the longest text must be 1-16384 KiB (0 takes 256)";
  struct Case {
    std::int64_t kib;
    std::vector<std::string> errors;
  } cases[] = {
      {0, {}}, {1, {}}, {16384, {}}, {-1, {error}}, {16385, {error}}, {1 << 30, {error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kib);
    project::Device d;
    d.protocol = "mqtt-in";
    d.host = "broker";
    d.topic = "plant/+/temp";
    project::SetOwn(d, kTextKiBKey, c.kib);
    Report report;
    description->checkDevice(d, report);
    EXPECT_EQ(report.errors, c.errors);
  }
}

// One device (longest 10, sum 25) and another, sharing a run of 40: each step's verdict and what
// the device and the run hold after it.
TEST(MqttInKeptText, TextsCountPerKeyPerDeviceAndPerRun) {
  auto run = std::make_shared<RunText>(40);
  auto a = std::make_unique<KeptText>(10, run, 25);
  KeptText b(10, run, 25);
  struct Step {
    KeptText* device;
    std::string key;
    std::optional<std::size_t> bytes;
    Verdict want;
    std::size_t deviceUsed;
    std::size_t runUsed;
  } steps[] = {
      {a.get(), "t1", 10, Verdict::kKept, 10, 10},
      {a.get(), "t1", 11, Verdict::kTooLong, 10, 10},  // longer than the longest: the key keeps 10
      {a.get(), "t2", 10, Verdict::kKept, 20, 20},
      {a.get(), "t3", 6, Verdict::kDeviceFull, 20, 20},
      {a.get(), "t1", 4, Verdict::kKept, 14, 14},  // a shorter text frees room
      {a.get(), "t3", 6, Verdict::kKept, 20, 20},
      {a.get(), "t2", std::nullopt, Verdict::kKept, 10, 10},  // a number holds no text
      {a.get(), "t4", 10, Verdict::kKept, 20, 20},
      {&b, "t1", 10, Verdict::kKept, 10, 30},
      {&b, "t2", 10, Verdict::kKept, 20, 40},
      {&b, "t3", 1, Verdict::kRunFull, 20, 40},
      {&b, "t2", 9, Verdict::kKept, 19, 39},  // shrinking is always taken
      {a.get(), "t5", 1, Verdict::kKept, 21, 40},
      {a.get(), "t6", 1, Verdict::kRunFull, 21, 40},
  };
  for (std::size_t i = 0; i < std::size(steps); i++) {
    const Step& s = steps[i];
    EXPECT_EQ(s.device->Take(s.key, s.bytes), s.want) << "step " << i;
    EXPECT_EQ(s.device->Used(), s.deviceUsed) << "step " << i;
    EXPECT_EQ(run->Used(), s.runUsed) << "step " << i;
  }
  // A device that goes (the run ends) gives its share back.
  a.reset();
  EXPECT_EQ(run->Used(), 19u);
}

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
