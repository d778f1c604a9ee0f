#include "protocols/opcuaclient/address.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tarveloquin::protocols::opcuaclient {
namespace {

constexpr const char* kHint = " is not a node id (expected ns=2;s=Pump.Speed or ns=3;i=1001)";

struct AddressCase {
  const char* text;
  const char* formatted;  // the node id parsed, in the stack's text form; null for a failure
  std::string error;      // the whole message of a failure
};

TEST(ParseAddressTest, AcceptsTheSyntaxAndNamesEveryFault) {
  const AddressCase cases[] = {
      {"  ns=2;s=Pump.Speed \t", "ns=2;s=Pump.Speed", ""},
      {"i=85", "i=85", ""},
      {"ns=0;i=0085", "i=85", ""},
      {"ns=3;i=4294967295", "ns=3;i=4294967295", ""},
      {"ns=65535;s=x", "ns=65535;s=x", ""},
      {"s=Pump Speed", "s=Pump Speed", ""},
      {"ns=2;s=a;b", "ns=2;s=a;b", ""},
      {"ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63",
       ""},
      // The hyphens may stand anywhere, as long as 32 digits remain.
      {"g=72962b91fa754ae68d28b404dc7daf63----", "g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", ""},
      {"ns=4;b=AAEC", "ns=4;b=AAEC", ""},
      // Refused by the pattern.
      {"", nullptr, "empty OPC UA node id"},
      {" \t ", nullptr, "empty OPC UA node id"},
      {"ns=2;s=", nullptr, "\"ns=2;s=\"" + std::string(kHint)},
      {"s=", nullptr, "\"s=\"" + std::string(kHint)},
      {"NS=2;S=x", nullptr, "\"NS=2;S=x\"" + std::string(kHint)},
      {" x=1 ", nullptr, "\" x=1 \"" + std::string(kHint)},
      {"i=-1", nullptr, "\"i=-1\"" + std::string(kHint)},
      {"s=a\nb", nullptr, "\"s=a\\nb\"" + std::string(kHint)},
      {"g=72962b91-fa75-4ae6-8d28-b404dc7daf6", nullptr,
       "\"g=72962b91-fa75-4ae6-8d28-b404dc7daf6\"" + std::string(kHint)},
      // Matched, refused by the parse: the cause names the trimmed text.
      {"ns=3;i=4294967296 ", nullptr,
       "\"ns=3;i=4294967296 \"" + std::string(kHint) +
           ": numeric id out of range (0..2^32-1): ns=3;i=4294967296"},
      {"i=99999999999999999999", nullptr,
       "\"i=99999999999999999999\"" + std::string(kHint) +
           ": invalid numeric id: i=99999999999999999999"},
      {"ns=70000;i=1", nullptr,
       "\"ns=70000;i=1\"" + std::string(kHint) +
           ": namespace id out of range (0..65535): ns=70000;i=1"},
      {"ns=99999999999999999999;i=1", nullptr,
       "\"ns=99999999999999999999;i=1\"" + std::string(kHint) +
           ": invalid namespace id: ns=99999999999999999999;i=1"},
      {"s=a;b", nullptr, "\"s=a;b\"" + std::string(kHint) + ": invalid node id: s=a;b"},
      {"g=72962b91-fa75-4ae6-8d28-b404dc7daf-3", nullptr,
       "\"g=72962b91-fa75-4ae6-8d28-b404dc7daf-3\"" + std::string(kHint) +
           ": invalid guid node id: g=72962b91-fa75-4ae6-8d28-b404dc7daf-3"},
      {"b=not base64!", nullptr,
       "\"b=not base64!\"" + std::string(kHint) + ": invalid opaque node id: b=not base64!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParseAddress(c.text);
    if (c.formatted == nullptr) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(uastack::FormatNodeId(*id), c.formatted);
  }
}

TEST(ParseAddressTest, KeepsTheIdentifierKinds) {
  auto s = ParseAddress("ns=2;s=Pump.Speed");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ns, 2);
  EXPECT_EQ(s->kind, uastack::NodeId::Kind::kString);
  EXPECT_EQ(s->text, "Pump.Speed");
  auto b = ParseAddress("b=AAEC");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, uastack::NodeId::Kind::kOpaque);
  EXPECT_EQ(b->text, std::string("\x00\x01\x02", 3));
  auto g = ParseAddress("g=01234567-89ab-cdef-0123-456789abcdef");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->guid.data1, 0x01234567u);
  EXPECT_EQ(g->guid.data2, 0x89ab);
  EXPECT_EQ(g->guid.data3, 0xcdef);
  EXPECT_EQ(g->guid.data4[0], 0x01);
  EXPECT_EQ(g->guid.data4[7], 0xef);
}

// Texts made of the syntax's own pieces, mutated at random with a fixed seed: nothing crashes, and
// whatever is accepted reads back as the same node id from its text form.
TEST(ParseAddressTest, MutatedTextsParseSafely) {
  const char* pieces[] = {"ns=", "i=",    "s=",    "g=",         "b=",   ";", "0",
                          "9",   "65535", "65536", "4294967296", "-",    "a", "=",
                          " ",   "\n",    "AAEC",  "==",         "\xff", "f"};
  std::mt19937 rng(4840);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    int count = static_cast<int>(rng() % 8) + 1;
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    auto id = ParseAddress(text);
    if (!id) continue;
    // Written with its namespace, as a string identifier with a semicolon needs it.
    std::string back = (id->ns == 0 ? "ns=0;" : "") + uastack::FormatNodeId(*id);
    auto again = ParseAddress(back);
    ASSERT_TRUE(again) << text;
    EXPECT_TRUE(*again == *id) << text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient
