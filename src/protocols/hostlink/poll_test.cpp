// The registered kind on the generic poller over a pseudo terminal: values decoded by data type,
// a write through the driver, a W write refused as read-only, and DISCONNECTED once the controller
// falls silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "protocols/hostlink/driver.hpp"
#include "protocols/hostlink/frames.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::hostlink {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::PolledTag;

// A controller of unit 0 answering reads of any area (from one memory) and WD writes until it is
// told to fall silent.
class HostLinkController {
 public:
  explicit HostLinkController(const linkstream::TestPty& pty) : pty_(pty) {
    thread_ = std::thread([this] { Run(); });
  }
  ~HostLinkController() {
    done_ = true;
    thread_.join();
  }
  void Set(int word, std::uint16_t value) {
    std::lock_guard lock(mu_);
    d_[word] = value;
  }
  std::uint16_t Get(int word) {
    std::lock_guard lock(mu_);
    return d_[word];
  }
  void FallSilent() { silent_ = true; }
  // Leaves every read that starts at `word` unanswered.
  void Ignore(int word) {
    std::lock_guard lock(mu_);
    ignored_.insert(word);
  }

 private:
  void Run() {
    while (!done_) {
      const std::string request = pty_.ReadUntil('\r', 50ms);
      if (request.size() < 12 || silent_) continue;
      const std::string code = request.substr(3, 2);
      const int word = std::stoi(request.substr(5, 4));
      std::lock_guard lock(mu_);
      if (ignored_.contains(word)) continue;
      if (code[0] == 'R') {
        std::string text = "00" + code + "00";
        const int count = std::stoi(request.substr(9, 4));
        for (int i = 0; i < count; ++i) text += fmt::format("{:04X}", d_[word + i]);
        pty_.Send(Frame(text));
      } else if (code == "WD") {
        for (std::size_t at = 9, i = 0; at + 4 <= request.size() - 4; at += 4, ++i) {
          d_[word + static_cast<int>(i)] =
              static_cast<std::uint16_t>(std::stoi(request.substr(at, 4), nullptr, 16));
        }
        pty_.Send(Frame("00WD00"));
      }
    }
  }

  const linkstream::TestPty& pty_;
  std::mutex mu_;
  std::map<int, std::uint16_t> d_;
  std::set<int> ignored_;
  std::atomic<bool> done_{false}, silent_{false};
  std::thread thread_;
};

// The registered kind's driver for the controller "plc" on `pty`, reading `project`'s tags.
base::Result<std::unique_ptr<sources::Driver>> PtyDriver(const linkstream::TestPty& pty,
                                                         std::int64_t timeoutMs,
                                                         const project::Project& project) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), timeoutMs);
  d.serialPort = pty.Path();
  d.baud = 9600;
  return tarveloquin::testing::NewPolledDriver(linkstream::PolledWords(Driver()), project, d);
}

TEST(HostLinkPoll, DriverPollsWritesAndReportsTheSilence) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  HostLinkController controller(pty);
  controller.Set(100, 0x4120);  // float32 10.0
  controller.Set(101, 0x0000);
  project::Project project;
  project.tags = {PolledTag("level", "D100", "float32"), PolledTag("count", "D300", "uint16"),
                  PolledTag("work", "W3", "uint16")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  // Long enough that no reply is late on a loaded machine: the write below needs the line up.
  auto driver = PtyDriver(pty, 2000, project);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    return level && level->Number() == 10.0;
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, pty.Path() + " 9600");

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[1], .value = 4660, .words = {0x1234}};
  auto wrote = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_EQ(controller.Get(300), 0x1234);
  sources::WriteRequest work{.tag = project.tags[2], .value = 1, .words = {1}};
  auto refused = writer->Write(base::Context().WithTimeout(5s), work);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), sources::kReadOnly)) << refused.error().Message();

  controller.FallSilent();
  // A read that times out drops the line: the tag it was for goes DISCONNECTED.
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(emitted.mu);
    return std::ranges::any_of(
        emitted.values, [](const tags::Value& v) { return v.quality == tags::kDisconnected; });
  }));
  (*driver)->Close();
}

// A read that times out drops the line, and the line reopens at once. The tags after that one in
// the round are marked disconnected with its error, stay due and are read first after the
// reconnect, so the controller's other words keep reading although the first one never answers.
TEST(HostLinkPoll, ATagThatDropsTheLineDoesNotStarveTheOthers) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  HostLinkController controller(pty);
  controller.Set(300, 7);
  controller.Ignore(100);
  project::Project project;
  project.tags = {PolledTag("a", "D100", "uint16"), PolledTag("b", "D300", "uint16")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = PtyDriver(pty, 500, project);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto b = emitted.Last("b");
    return b && b->quality == tags::kGood && b->Number() == 7.0;
  }));
  (*driver)->Close();
  std::lock_guard lock(emitted.mu);
  auto first = std::ranges::find(emitted.values, "b", &tags::Value::tagId);
  ASSERT_NE(first, emitted.values.end());
  EXPECT_EQ(first->quality, tags::kDisconnected);
  auto a = std::ranges::find(emitted.values, "a", &tags::Value::tagId);
  ASSERT_LT(a, first);
  EXPECT_EQ(a->quality, tags::kDisconnected);
  EXPECT_FALSE(a->error.empty());
  EXPECT_EQ(first->error, a->error);
}

}  // namespace
}  // namespace tarveloquin::protocols::hostlink
