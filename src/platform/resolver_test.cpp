#include "platform/resolver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <future>

#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;

const LookupHints kUdp{SOCK_DGRAM, IPPROTO_UDP, false};

// A lookup that stands for a dead name server: it answers only when the test lets it go. It
// holds nothing of the test, since an abandoned lookup may finish after the test has ended.
struct DeadServer {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
  bool letGo = false;

  LookupFn Fn() const {
    return [released = released, asked = asked, finished = finished](
               const std::string&, const std::string& port, const LookupHints& hints) {
      (*asked)++;
      released.wait();
      (*finished)++;
      return SystemLookup("127.0.0.1", port, hints);
    };
  }
  void Release() {
    if (!std::exchange(letGo, true)) release.set_value();
  }
  ~DeadServer() { Release(); }
};

TEST(Resolver, NumericAndSystemLookups) {
  struct Case {
    std::string host;
    LookupHints hints;
    std::string want;  // the first address, or the error
  };
  const Case cases[] = {
      {"127.0.0.1", kUdp, "127.0.0.1:123"},
      {"::1", kUdp, "[::1]:123"},
      {"", {SOCK_DGRAM, IPPROTO_UDP, true}, ""},  // any address: checked by family below
      {"localhost", kUdp, "localhost"},
      {"no-such-host.invalid", kUdp, "lookup no-such-host.invalid: "},
  };
  // A numeric host never reaches the lookup function, which here fails every name.
  Resolver resolver([](const std::string& host, const std::string& port, const LookupHints& h) {
    if (host == "localhost") return SystemLookup(host, port, h);
    return SystemLookup("no-such-host.invalid", port, h);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = resolver.Resolve(base::Context(), c.host, "123", c.hints);
    if (c.want.starts_with("lookup ")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_FALSE(got->empty());
    const Endpoint& first = got->front();
    if (c.want == "localhost") {
      EXPECT_TRUE(first.ToString() == "127.0.0.1:123" || first.ToString() == "[::1]:123")
          << first.ToString();
    } else if (!c.want.empty()) {
      EXPECT_EQ(first.ToString(), c.want);
    }
    EXPECT_EQ(first.socktype, SOCK_DGRAM);
    EXPECT_TRUE(first.family == AF_INET || first.family == AF_INET6);
  }
}

// A lookup that hangs is left behind when the caller's deadline passes or its context stops;
// the caller never waits for the name server.
TEST(Resolver, DeadNameServerHoldsUpNeitherDeadlineNorStop) {
  DeadServer dead;
  Resolver resolver(dead.Fn());

  auto start = std::chrono::steady_clock::now();
  auto timed = resolver.Resolve(base::Context().WithTimeout(50ms), "ntp.test", "123", kUdp);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), base::kDeadlineExceeded));
  EXPECT_EQ(timed.error().Message(), "lookup ntp.test: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  base::CancelSource stop;
  auto waiting = std::async(std::launch::async,
                            [&] { return resolver.Resolve(stop.Get(), "ntp.test", "123", kUdp); });
  ASSERT_TRUE(testing::WaitUntil([&] { return *dead.asked == 2; }));
  stop.Cancel();
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::kCanceled));

  // A context that has already ended asks nobody.
  EXPECT_FALSE(resolver.Resolve(stop.Get(), "ntp.test", "123", kUdp));
  EXPECT_EQ(*dead.asked, 2);
}

TEST(Resolver, AbandonedLookupsAreBoundedAndFinishOnTheirOwn) {
  DeadServer dead;
  Resolver resolver(dead.Fn(), 1);
  auto ctx = base::Context().WithTimeout(10ms);
  EXPECT_TRUE(
      base::Is(resolver.Resolve(ctx, "a.test", "1", kUdp).error(), base::kDeadlineExceeded));
  // The first lookup still hangs: the next one is refused at once.
  auto refused = resolver.Resolve(base::Context(), "b.test", "1", kUdp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "lookup b.test: too many name lookups are in progress");
  // Numeric addresses need no lookup and still work.
  EXPECT_TRUE(resolver.Resolve(base::Context(), "127.0.0.1", "1", kUdp));

  // A resolver may go while a lookup it left behind still runs.
  {
    Resolver brief(dead.Fn());
    EXPECT_FALSE(brief.Resolve(base::Context().WithTimeout(10ms), "c.test", "1", kUdp));
  }
  // Once the server answers, the helpers finish, and the resolver looks names up again.
  dead.Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return *dead.finished == 2; }));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto got = resolver.Resolve(base::Context(), "d.test", "1", kUdp);
    return got && got->front().ToString() == "127.0.0.1:1";
  }));
}

}  // namespace
}  // namespace tarveloquin::platform
