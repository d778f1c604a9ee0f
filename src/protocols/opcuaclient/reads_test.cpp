// Reads of several nodes against a server of the test's own, on a fake clock: the parts each Read
// asks for, what each node gets, and what a failed part makes of the whole read.
#include "protocols/opcuaclient/reads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "protocols/opcuaclient/values.hpp"
#include "protocols/uastack/client.hpp"
#include "protocols/uastack/status.hpp"
#include "sources/polled.hpp"
#include "support/log_lines.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

using namespace std::chrono_literals;

// A server that takes at most `takes` nodes a Read (0: any number), answers node "n<i>" with i,
// node "bad" with BadDeviceFailure, and does to a Read holding a node of `spoils` what the node's
// name says: "fault" faults the request, "late" lets it time out, "cut" ends the link, "short"
// answers one result too few.
struct FakeServer {
  std::size_t takes = 0;
  std::set<std::string> spoils;
  bool up = true;
  std::vector<std::size_t> reads;  // the node count of each Read

  base::Result<std::vector<ua::DataValue>> Read(const std::vector<ua::ReadValueId>& ids) {
    reads.push_back(ids.size());
    // A read that keeps asking is failed rather than left to spin.
    if (reads.size() > 100) return base::Fail("too many requests");
    if (!up) return base::Fail("not connected");
    if (takes != 0 && ids.size() > takes) {
      return base::Fail(base::Error(
          fmt::format("the server answered with a fault: BadTooManyOperations (0x{:08X})",
                      ua::status::kBadTooManyOperations),
          &ua::kServerStatus));
    }
    std::vector<ua::DataValue> out;
    bool shortOne = false;
    for (const auto& id : ids) {
      const std::string name = ua::FormatNodeId(id.nodeId);
      if (spoils.contains(name)) {
        if (name == "ns=1;s=fault") {
          return base::Fail(base::Error(
              fmt::format("the server answered with a fault: BadInternalError (0x{:08X})",
                          ua::status::kBadInternalError),
              &ua::kServerStatus));
        }
        if (name == "ns=1;s=late") return base::Fail(base::Error("i/o timeout", &base::kTimeout));
        shortOne = shortOne || name == "ns=1;s=short";
        if (name == "ns=1;s=cut") {
          up = false;
          return base::Fail(base::Error("connection reset by peer", &base::kLostConnection));
        }
      }
      ua::DataValue v;
      if (name == "ns=1;s=bad") {
        v.status = ua::status::kBadDeviceFailure;
      } else if (name.starts_with("ns=1;s=n")) {
        v.value = ua::Variant::Int32(std::stoi(name.substr(8)));
      }
      out.push_back(std::move(v));
    }
    if (shortOne) out.pop_back();
    return out;
  }
};

std::vector<ua::NodeId> Nodes(std::initializer_list<std::string> names) {
  std::vector<ua::NodeId> out;
  for (const auto& n : names) out.push_back(*ua::ParseNodeId("ns=1;s=" + n));
  return out;
}

std::vector<ua::NodeId> Numbered(int count) {
  std::vector<ua::NodeId> out;
  for (int i = 0; i < count; ++i) out.push_back(*ua::ParseNodeId(fmt::format("ns=1;s=n{}", i)));
  return out;
}

// What one read gave: per node its value's text or "!" and its error.
std::vector<std::string> Texts(const std::vector<base::Result<tags::AnyValue>>& got) {
  std::vector<std::string> out;
  for (const auto& one : got) {
    out.push_back(one ? tags::FormatValue(*one) : "!" + one.error().Message());
  }
  return out;
}

struct Reader {
  base::FakeClock clock;
  sources::LearntSize learnt{clock, 1000};
  FakeServer server;
  testing::LogLines log;
  std::chrono::milliseconds eachRead{0};  // how long each request takes

  base::Result<std::vector<base::Result<tags::AnyValue>>> Read(const std::vector<ua::NodeId>& nodes,
                                                               std::size_t stated = 1000) {
    std::vector<const ua::NodeId*> pointers;
    for (const auto& n : nodes) pointers.push_back(&n);
    server.reads.clear();
    return ReadInParts(
        pointers, {.stated = stated, .learnt = &learnt, .logf = log.Fn(), .prefix = "opcua Press"},
        [&](const std::vector<ua::ReadValueId>& ids) {
          clock.Advance(eachRead);
          return server.Read(ids);
        },
        [&] { return server.up; });
  }
};

// A stated limit splits the read; a hidden one is learnt from the refusals, logged once, and
// tried again at double after a while; a limit that came back is kept, one still there is not
// logged again.
TEST(ReadInPartsTest, TheSizeFollowsTheStatedLimitAndTheRefusals) {
  Reader r;
  auto got = r.Read(Numbered(10), 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(r.server.reads, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_EQ(Texts(*got)[9], "9");

  r.server.takes = 6;
  got = r.Read(Numbered(20));
  ASSERT_TRUE(got);
  // Halved to 5, then the sizes between 5 and the 10 refused are tried: 7 is refused, 6 is not.
  EXPECT_EQ(r.server.reads, (std::vector<std::size_t>{20, 10, 5, 7, 6, 6, 3}));
  EXPECT_EQ(Texts(*got)[19], "19");
  EXPECT_EQ(r.log.Lines(), (std::vector<std::string>{
                               "warning opcua Press: the server refused a Read of 10 nodes as "
                               "too many; reading 6 at a time, and more again after 10m0s"}));
  // The next rounds keep the size, with no word.
  ASSERT_TRUE(r.Read(Numbered(20)));
  EXPECT_EQ(r.server.reads, (std::vector<std::size_t>{6, 6, 6, 2}));

  // After a while the double is tried; refused again, it is not news.
  r.clock.Advance(sources::kSizeAgainAfter);
  ASSERT_TRUE(r.Read(Numbered(20)));
  EXPECT_EQ(r.server.reads, (std::vector<std::size_t>{12, 6, 9, 7, 6, 6, 2}));
  EXPECT_EQ(r.log.Lines().size(), 1u);

  // The server takes more now: the size grows back to what is asked.
  r.server.takes = 0;
  r.clock.Advance(sources::kSizeAgainAfter);
  ASSERT_TRUE(r.Read(Numbered(20)));
  EXPECT_EQ(r.server.reads, (std::vector<std::size_t>{12, 8}));
  r.clock.Advance(sources::kSizeAgainAfter);
  ASSERT_TRUE(r.Read(Numbered(20)));
  EXPECT_EQ(r.server.reads, (std::vector<std::size_t>{20}));
  EXPECT_EQ(r.learnt.Learnt(), 20u);

  // A server that takes one node a Read is read a node a Read, not given up.
  r.server.takes = 1;
  got = r.Read(Numbered(3));
  ASSERT_TRUE(got);
  EXPECT_EQ(r.server.reads, (std::vector<std::size_t>{3, 1, 2, 1, 1}));
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"0", "1", "2"}));
}

// A call long enough for the size learnt to grow back halfway through (its double is tried again
// once the first retry wait has passed): the larger size is refused and the sizes between are
// tried once each; no size refused is asked again.
TEST(ReadInPartsTest, ASizeThatGrowsBackDuringARefusedCallEnds) {
  Reader r;
  r.server.takes = 6;
  ASSERT_TRUE(r.Read(Numbered(20)));
  r.eachRead = std::chrono::duration_cast<std::chrono::milliseconds>(sources::kSizeAgainAfter) / 3;
  auto got = r.Read(Numbered(40));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Texts(*got)[39], "39");
  EXPECT_EQ(r.server.reads, (std::vector<std::size_t>{6, 12, 9, 7, 6, 6, 6, 6, 6, 4}));
}

// What a node's own status, a failed part and a lost link make of the read, with the parts
// 2 nodes each and the spoiling node in the second part.
TEST(ReadInPartsTest, APartThatFailsAsARequestFailsTheRead) {
  struct Case {
    const char* spoil;
    const base::ErrorKind* kind;     // of the whole read's error; none: per node results
    std::vector<std::string> texts;  // per node, when the read answered
  };
  const std::string lost = "!connection reset by peer";
  const Case cases[] = {
      // A bad status is the node's own; the others read on.
      {"bad", nullptr, {"0", "1", "!" + StatusText(ua::status::kBadDeviceFailure), "3", "4"}},
      {"fault", &sources::kManyFailed, {}},
      {"late", &base::kTimeout, {}},
      {"short", &sources::kManyFailed, {}},
      // The link's loss: the nodes answered keep their values.
      {"cut", nullptr, {"0", "1", lost, lost, lost}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoil);
    Reader r;
    r.server.spoils = {std::string("ns=1;s=") + c.spoil};
    auto got = r.Read(Nodes({"n0", "n1", c.spoil, "n3", "n4"}), 2);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(Texts(*got), c.texts);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.kind)) << got.error().Message();
    }
    EXPECT_EQ(r.log.Lines().size(), 0u);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient
