#include "engine/calculator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarveloquin::engine {
namespace {

using ::testing::ElementsAre;

project::Tag Input(std::string id, std::string name, bool enabled = true) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.enabled = enabled;
  return t;
}

project::Tag Calc(std::string id, std::string name, std::string expression) {
  project::Tag t = Input(std::move(id), std::move(name));
  t.expression = std::move(expression);
  return t;
}

tags::Value CalcReading(std::string id, tags::AnyValue v, std::string quality = "GOOD",
                        base::Time at = {}) {
  tags::Value out;
  out.tagId = std::move(id);
  out.value = std::move(v);
  out.quality = tags::Quality(std::move(quality));
  out.sourceTimestamp = at;
  return out;
}

// A store with a calculator subscribed, as a run has it.
class CalculatorTest : public ::testing::Test {
 protected:
  void Build(std::vector<project::Tag> tagList) {
    project_.tags.assign(tagList.begin(), tagList.end());
    calc_ = std::make_shared<Calculator>(project_, store_, logf_, clock_);
    remove_ = store_.Subscribe([c = calc_](const tags::Value& v) { c->OnValue(v); });
  }
  ~CalculatorTest() override {
    if (remove_) remove_();
  }

  base::FakeClock clock_;
  tags::Store store_{clock_};
  project::Project project_;
  std::vector<std::string> logged_;
  diag::LogFn logf_ = [this](std::string_view level, std::string_view m) {
    logged_.push_back(std::string(level) + " " + std::string(m));
  };
  std::shared_ptr<Calculator> calc_;
  base::Remover remove_;
};

TEST_F(CalculatorTest, ChainUpdatesInOrder) {
  // Subscribed before the calculator, so it sees each value before the values computed from it.
  std::vector<std::string> order;
  base::Remover watch = store_.Subscribe(
      [&](const tags::Value& v) { order.push_back(v.tagId + "=" + tags::FormatValue(v.value)); });
  Build({Input("a", "a"), Calc("b", "b", "a * 2"), Calc("c", "c", "b + 1")});
  store_.Update(CalcReading("a", 5.0));
  watch();
  EXPECT_THAT(order, ElementsAre("a=5", "b=10", "c=11"));
  EXPECT_EQ(store_.Get("c")->quality.Text(), "GOOD");
}

TEST_F(CalculatorTest, InputsDecideQualityAndSourceTime) {
  base::Time early = base::Time::FromUnix(1000, 0);
  base::Time late = base::Time::FromUnix(2000, 0);
  Build({Input("x", "x"), Input("y", "y"), Input("off", "off", false), Input("txt", "txt"),
         Calc("sum", "sum", "x + y"), Calc("dead", "dead", "x + off"),
         Calc("text", "text", "x + txt")});

  store_.Update(CalcReading("x", true, "GOOD", late));
  EXPECT_FALSE(store_.Get("sum"));  // y has no value yet: left alone
  store_.Update(CalcReading("y", 2.0, "UNCERTAIN", early));
  auto sum = store_.Get("sum");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->value, tags::AnyValue(3.0));  // true counts 1
  EXPECT_EQ(sum->quality.Text(), "UNCERTAIN");
  // The newest source time of the inputs, not the time of the change that triggered it.
  EXPECT_EQ(sum->sourceTimestamp, late);

  store_.SetQuality("y", tags::kTimeout, "no answer");
  sum = store_.Get("sum");
  EXPECT_EQ(sum->quality.Text(), "BAD");
  EXPECT_EQ(sum->error, "input y is TIMEOUT");
  EXPECT_EQ(sum->value, tags::AnyValue(3.0));

  // A disabled input never gives a value.
  EXPECT_FALSE(store_.Get("dead"));

  store_.Update(CalcReading("txt", "12"));
  auto text = store_.Get("text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->quality.Text(), "BAD");
  EXPECT_EQ(text->error, "tag \"txt\" has no usable value");
}

TEST_F(CalculatorTest, ResultGoesThroughTheTagsTransforms) {
  project::Tag clamped = Calc("k", "k", "x * 10");
  project::Transform step;
  step.type = "clamp";
  step.max = 15;
  clamped.transforms.push_back(step);
  clamped.offset = 1;
  Build({Input("x", "x"), clamped, Calc("div", "div", "x / 0")});
  store_.Update(CalcReading("x", 2.0));
  auto k = store_.Get("k");
  EXPECT_EQ(k->value, tags::AnyValue(15.0));
  EXPECT_EQ(k->quality.Text(), "UNCERTAIN");
  EXPECT_EQ(k->gatewayTimestamp, clock_.Now());
  EXPECT_EQ(store_.Get("div")->quality.Text(), "BAD");
}

TEST_F(CalculatorTest, ExpressionThatDoesNotCompileIsAConfigError) {
  Build({Input("x", "x"), Calc("bad", "bad", "x +")});
  auto bad = store_.Get("bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->quality.Text(), "CONFIG_ERROR");
  EXPECT_FALSE(bad->error.empty());
  store_.Update(CalcReading("x", 1.0));
  EXPECT_EQ(store_.Get("bad")->quality.Text(), "CONFIG_ERROR");
}

TEST_F(CalculatorTest, SelfReferenceAndCirclesStopAtTheDepthLimit) {
  Build({Input("x", "x"), Calc("self", "self", "self + x"), Calc("p", "p", "q + 1"),
         Calc("q", "q", "p + 1")});
  int selfUpdates = 0;
  int circleUpdates = 0;
  base::Remover watch = store_.Subscribe([&](const tags::Value& v) {
    if (v.tagId == "self") selfUpdates++;
    if (v.tagId == "p" || v.tagId == "q") circleUpdates++;
  });
  store_.Update(CalcReading("self", 0.0));
  selfUpdates = 0;
  store_.Update(CalcReading("x", 1.0));
  EXPECT_EQ(selfUpdates, kMaxCalcDepth);
  store_.Update(CalcReading("q", 0.0));
  EXPECT_EQ(circleUpdates, 1 + kMaxCalcDepth);
  watch();
  EXPECT_TRUE(logged_.empty());
}

// Evaluations on other tasks never count against this one: ten tasks each in the middle of an
// evaluation at once all get their results stored.
TEST_F(CalculatorTest, DepthLimitCountsPerTask) {
  constexpr int kTasks = 12;
  std::vector<project::Tag> tagList;
  for (int i = 0; i < kTasks; i++) {
    tagList.push_back(Input("in" + std::to_string(i), "in" + std::to_string(i)));
    tagList.push_back(Calc("out" + std::to_string(i), "out" + std::to_string(i),
                           "in" + std::to_string(i) + " + 1"));
  }
  Build(tagList);
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Holds every task inside its evaluation (the store_ calls this from the calculator's Update)
  // until all of them are there, or a time-out passes.
  base::Remover hold = store_.Subscribe([&](const tags::Value& v) {
    if (!v.tagId.starts_with("out")) return;
    std::unique_lock lock(mu);
    waiting++;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiting >= kTasks; });
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; i++) {
    threads.emplace_back(
        [&, i] { store_.Update(CalcReading("in" + std::to_string(i), static_cast<double>(i))); });
  }
  for (auto& t : threads) t.join();
  hold();
  for (int i = 0; i < kTasks; i++) {
    auto out = store_.Get("out" + std::to_string(i));
    ASSERT_TRUE(out) << i;
    EXPECT_EQ(out->value, tags::AnyValue(i + 1.0));
  }
}

}  // namespace
}  // namespace tarveloquin::engine
