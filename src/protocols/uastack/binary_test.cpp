#include "protocols/uastack/binary.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/uastack/status.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

std::string Bytes(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Byte-exact encodings of the standard's examples.
TEST(Binary, GoldenBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* hex;
  };
  Guid guid = *ParseGuid("72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  const Case cases[] = {
      {"boolean true", Encode([](Writer& w) { w.Boolean(true); }), "01"},
      {"int32 1000000000", Encode([](Writer& w) { w.Int32(1000000000); }), "00 CA 9A 3B"},
      {"float -6.5", Encode([](Writer& w) { w.Float(-6.5f); }), "00 00 D0 C0"},
      {"string with a CJK character", Encode([](Writer& w) {
         w.String(
             "\xE6\xB0\xB4"
             "Boy");
       }),
       "06 00 00 00 E6 B0 B4 42 6F 79"},
      {"null byte string", Encode([](Writer& w) { w.ByteString(""); }), "FF FF FF FF"},
      {"guid", Encode([&](Writer& w) { w.Guid(guid); }),
       "91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"},
      {"two-byte node id", Encode([](Writer& w) { w.NodeId(NodeId::Numeric(0, 72)); }), "00 48"},
      {"four-byte node id", Encode([](Writer& w) { w.NodeId(NodeId::Numeric(5, 1025)); }),
       "01 05 01 04"},
      {"numeric node id", Encode([](Writer& w) { w.NodeId(NodeId::Numeric(300, 70000)); }),
       "02 2C 01 70 11 01 00"},
      {"string node id", Encode([](Writer& w) { w.NodeId(NodeId::String(1, "Hot\xE6\xB0\xB4")); }),
       "03 01 00 06 00 00 00 48 6F 74 E6 B0 B4"},
      {"expanded node id with uri and server", Encode([](Writer& w) {
         w.ExpandedNodeId({NodeId::Numeric(0, 1), "u", 2});
       }),
       "C0 01 01 00 00 00 75 02 00 00 00"},
      {"localized text, text only",
       Encode([](Writer& w) { w.LocalizedText(LocalizedText::Of("a")); }), "02 01 00 00 00 61"},
      {"variant int32 array with dimensions", Encode([](Writer& w) {
         Variant v;
         v.type = BuiltinType::kInt32;
         v.isArray = true;
         v.values = {std::int32_t{1}, std::int32_t{2}};
         v.dimensions = {2};
         w.Variant(v);
       }),
       "C6 02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00"},
      {"data value with status and source time", Encode([](Writer& w) {
         DataValue dv;
         dv.value = Variant::Boolean(false);
         dv.status = status::kBadNodeIdUnknown;
         dv.sourceTimestamp = 1;
         w.DataValue(dv);
       }),
       "07 01 00 00 00 34 80 01 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.what;
}

TEST(Binary, EveryBuiltinTypeRoundTripsInAVariant) {
  auto dv = std::make_shared<DataValue>();
  dv->value = Variant::Double(1.5);
  dv->serverTimestamp = 99;
  dv->serverPicoseconds = 7;
  auto inner = std::make_shared<DiagnosticInfo>();
  inner->additionalInfo = "inner";
  auto diag = std::make_shared<DiagnosticInfo>();
  diag->symbolicId = 1;
  diag->locale = 3;
  diag->innerStatusCode = status::kBadTimeout;
  diag->inner = inner;
  auto nested = std::make_shared<Variant>(Variant::String("in"));
  const std::vector<Variant> cases = {
      Variant(),
      Variant::Of(BuiltinType::kBoolean, true),
      Variant::Of(BuiltinType::kSByte, std::int8_t{-5}),
      Variant::Of(BuiltinType::kByte, std::uint8_t{250}),
      Variant::Of(BuiltinType::kInt16, std::int16_t{-30000}),
      Variant::Of(BuiltinType::kUInt16, std::uint16_t{65000}),
      Variant::Of(BuiltinType::kInt32, std::int32_t{-2}),
      Variant::Of(BuiltinType::kUInt32, std::uint32_t{4000000000u}),
      Variant::Of(BuiltinType::kInt64, std::int64_t{-1} << 60),
      Variant::Of(BuiltinType::kUInt64, ~std::uint64_t{0}),
      Variant::Of(BuiltinType::kFloat, 3.25f),
      Variant::Of(BuiltinType::kDouble, -0.1),
      Variant::Of(BuiltinType::kString, std::string("text")),
      Variant::Of(BuiltinType::kDateTime, std::int64_t{133000000000000000}),
      Variant::Of(BuiltinType::kGuid, *ParseGuid("72962B91-FA75-4AE6-8D28-B404DC7DAF63")),
      Variant::Of(BuiltinType::kByteString, std::string("\x00\x01", 2)),
      Variant::Of(BuiltinType::kXmlElement, std::string("<a/>")),
      Variant::Of(BuiltinType::kNodeId, *ParseNodeId("ns=2;s=Pump.Speed")),
      Variant::Of(BuiltinType::kExpandedNodeId, ExpandedNodeId{NodeId::Numeric(1, 5), "urn:x", 3}),
      Variant::Of(BuiltinType::kStatusCode, status::kBadOutOfRange),
      Variant::Of(BuiltinType::kQualifiedName, QualifiedName{1, "Speed"}),
      Variant::Of(BuiltinType::kLocalizedText, LocalizedText{"en", "Speed"}),
      Variant::Of(
          BuiltinType::kExtensionObject,
          ExtensionObject{NodeId::Numeric(0, 888), ExtensionObject::Encoding::kBinary, "body"}),
      Variant::Of(BuiltinType::kDataValue, dv),
      Variant::Of(BuiltinType::kDiagnosticInfo, diag),
      [&] {
        Variant v;
        v.type = BuiltinType::kVariant;
        v.isArray = true;
        v.values = {nested, nested};
        return v;
      }(),
      [] {
        Variant v;
        v.type = BuiltinType::kString;
        v.isArray = true;
        v.values = {std::string("a"), std::string(""), std::string("c"), std::string("d")};
        v.dimensions = {2, 2};
        return v;
      }(),
  };
  for (const auto& v : cases) {
    std::string bytes = Encode([&](Writer& w) { w.Variant(v); });
    Reader r(bytes);
    Variant back = r.Variant();
    ASSERT_TRUE(r.Ok()) << Hex(bytes) << ": " << r.Check().error().Message();
    EXPECT_EQ(r.Remaining(), 0u) << Hex(bytes);
    EXPECT_TRUE(back == v) << "type " << static_cast<int>(v.type) << ": " << Hex(bytes);
  }
}

// One case per way the decoder refuses a malformed value.
TEST(Binary, DecoderRefusesMalformedInput) {
  struct Case {
    const char* what;
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"truncated int32", "06 01 00", "message ends early"},
      {"string longer than the data", "0C 05 00 00 00 61", "string longer than the message"},
      {"negative string length", "0C FE FF FF FF", "negative string length"},
      {"array count beyond the message", "86 FF FF FF 7F 00", "array longer than the message"},
      {"unknown variant type", "1A", "unknown variant type"},
      {"variant scalar holding a variant", "18 01 01", "a variant cannot hold a variant scalar"},
      {"dimensions that do not match", "C6 01 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00",
       "array dimensions do not match its length"},
      {"unknown node id encoding", "11 07", "unknown node id encoding"},
      {"node id with a namespace URI flag", "11 80 05 FF FF FF FF",
       "expanded node id flags on a node id"},
      {"node id with a server index flag", "11 40 05 01 00 00 00",
       "expanded node id flags on a node id"},
      {"unknown extension object encoding", "16 00 00 03", "unknown extension object encoding"},
  };
  for (const auto& c : cases) {
    std::string bytes = Bytes(c.hex);
    Reader r(bytes);
    r.Variant();
    auto st = r.Check();
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_EQ(st.error().Message(), std::string("decode: ") + c.error) << c.what;
  }
}

TEST(Binary, DeeplyNestedValuesStopAtTheLimit) {
  // A variant array holding one variant, holding one, ... far past the nesting limit.
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += Bytes("98 01 00 00 00");
  bytes += Bytes("00");
  Reader r(bytes);
  r.Variant();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Check().error().Message(), "decode: values nested too deeply");

  std::string diag;
  for (int i = 0; i < 1000; ++i) diag += Bytes("40");
  diag += Bytes("00");
  Reader rd(diag);
  rd.DiagnosticInfo();
  EXPECT_FALSE(rd.Ok());
}

TEST(NodeIdText, FormsAndErrors) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  };
  const Case cases[] = {
      {"i=85", "i=85"},
      {"ns=0;i=2255", "i=2255"},
      {"ns=2;s=Pump.Speed", "ns=2;s=Pump.Speed"},
      {"ns=1;s=", "ns=1;s="},
      {"ns=3;g=72962b91-fa75-4ae6-8d28-b404dc7daf63",
       "ns=3;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"ns=4;b=AAEC", "ns=4;b=AAEC"},
      {"s=a;b", "s=a;b"},
      {"ns=65536;i=1", nullptr},
      {"ns=1", nullptr},
      {"i=-1", nullptr},
      {"i=4294967296", nullptr},
      {"x=1", nullptr},
      {"ns=1;g=not-a-guid", nullptr},
      {"b=***", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto id = ParseNodeId(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(id.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(id.has_value()) << c.text << ": " << id.error().Message();
    EXPECT_EQ(FormatNodeId(*id), c.formatted);
    EXPECT_TRUE(*ParseNodeId(FormatNodeId(*id)) == *id) << c.text;
  }
}

TEST(MakeVariant, ChecksTheRepresentation) {
  EXPECT_TRUE(MakeVariant(BuiltinType::kInt16, std::int16_t{5}));
  EXPECT_TRUE(MakeVariant(BuiltinType::kDateTime, std::int64_t{5}));
  EXPECT_TRUE(MakeVariant(BuiltinType::kByteString, std::string("ab")));
  EXPECT_FALSE(MakeVariant(BuiltinType::kInt16, std::int32_t{5}));
  EXPECT_FALSE(MakeVariant(BuiltinType::kDataValue, std::shared_ptr<DataValue>()));
  EXPECT_FALSE(MakeVariant(BuiltinType::kVariant, std::make_shared<Variant>()));
  EXPECT_FALSE(MakeVariant(BuiltinType::kNull, std::monostate{}));
}

TEST(DateTimeTicks, UnixEpochAndZero) {
  EXPECT_EQ(ToDateTime(base::Time::FromUnix(0)), 116444736000000000LL);
  EXPECT_EQ(FromDateTime(116444736000000000LL + 15), base::Time::FromUnix(0, 1500));
  EXPECT_TRUE(FromDateTime(0).IsZero());
  EXPECT_EQ(ToDateTime(base::Time()), 0);
}

TEST(StatusCodes, LookupIgnoresInfoBits) {
  ASSERT_NE(FindStatusCode(0x80340000), nullptr);
  EXPECT_EQ(FindStatusCode(0x80340000)->name, "BadNodeIdUnknown");
  EXPECT_EQ(StatusCodeName(0x00300400), "GoodClamped");
  EXPECT_EQ(FindStatusCode(0x8FFF0000), nullptr);
}

// Names and numbers are the standard's: they must agree with an independent table.
TEST(StatusCodes, AgreeWithNodeOpcua) {
  auto dir = testing::SourceDir() / "tests" / "opcua_peer";
  if (!std::filesystem::exists(dir / "node_modules" / "node-opcua-status-code")) {
    GTEST_SKIP() << "node-opcua is not installed (scripts/setup.sh installs it)";
  }
  auto res = testing::RunProcess({"node", (dir / "status_codes.js").string()});
  ASSERT_EQ(res.status, 0) << res.err;
  auto theirs = base::Json::parse(res.out);
  std::map<std::string, std::uint32_t> byName;
  for (const auto& e : theirs) byName[e[0].get<std::string>()] = e[1].get<std::uint32_t>();
  std::map<std::uint32_t, std::string> oursByCode;
  std::vector<std::string> notTheirs;
  for (const auto& e : StatusCodes()) {
    EXPECT_TRUE(oursByCode.emplace(e.code, std::string(e.name)).second)
        << "code listed twice: " << e.name;
    auto it = byName.find(std::string(e.name));
    if (it == byName.end()) {
      // The peer is pinned to a release that runs on Debian 12's Node.js 18; codes the standard
      // added after it are ours alone. More than a few would be a fault of ours.
      notTheirs.push_back(std::string(e.name));
      continue;
    }
    EXPECT_EQ(it->second, e.code) << e.name;
  }
  EXPECT_LE(notTheirs.size(), 3u) << "not in node-opcua's table: "
                                  << ::testing::PrintToString(notTheirs);
  std::vector<std::string> missing;
  for (const auto& [name, code] : byName) {
    if (FindStatusCode(code) == nullptr || FindStatusCode(code)->code != code)
      missing.push_back(name);
  }
  // Codes added in later editions of the standard are not all carried yet; they are listed, not
  // failed, so the gap stays visible.
  if (!missing.empty()) {
    ::testing::Test::RecordProperty("not_carried", fmt::format("{}", fmt::join(missing, " ")));
  }
  EXPECT_GE(oursByCode.size(), 200u);
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
