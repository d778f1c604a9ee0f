// The codec against scapy's IEC 104 layers (python3-scapy from Debian): frames built there decode
// here to the same points, and frames built here dissect there to the same fields.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "base/text.hpp"
#include "protocols/iec104/apci.hpp"
#include "protocols/iec104/asdu.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

tarveloquin::testing::ProcessResult Scapy(std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      (tarveloquin::testing::SourceDir() / "tests/iec104_scapy/frames.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return tarveloquin::testing::RunProcess(argv);
}

#define IEC104_NEED_SCAPY(result)                                                        \
  if ((result).status != 0 && (result).err.find("No module named") != std::string::npos) \
  GTEST_SKIP() << "python3-scapy is not installed (scripts/setup.sh installs it)"

// Points of an APDU built by scapy, after the frame reader and the ASDU decoder.
std::vector<Point> DecodeScapyFrame(const std::string& hex) {
  const Bytes frame = tarveloquin::testing::BytesFromHex(hex);
  EXPECT_TRUE(CheckApduHeader(frame[0], frame[1]).has_value());
  auto apdu = DecodeAPDU(ByteView(frame).subspan(2));
  EXPECT_TRUE(apdu && apdu->kind == FrameKind::kI);
  auto asdu = DecodeASDU(apdu->asdu);
  EXPECT_TRUE(asdu.has_value()) << hex;
  return asdu ? asdu->points : std::vector<Point>{};
}

TEST(Iec104Scapy, TheirFramesDecodeHere) {
  tarveloquin::testing::ScopedTz tz("Europe/Berlin");
  auto built = Scapy({"build"});
  IEC104_NEED_SCAPY(built);
  ASSERT_EQ(built.status, 0) << built.err;
  std::map<std::string, std::string> frames;
  std::istringstream lines(built.out);
  std::string name, hex;
  while (lines >> name >> hex) frames[name] = hex;
  ASSERT_EQ(frames.size(), 5u) << built.out;

  auto me = DecodeScapyFrame(frames["me_na"]);
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].ioa, 201u);
  EXPECT_EQ(std::get<double>(me[0].value), 0.5);
  EXPECT_EQ(me[0].cause, "spontaneous");

  auto seq = DecodeScapyFrame(frames["me_nc_seq"]);
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0].ioa, 700u);
  EXPECT_EQ(seq[1].ioa, 701u);
  EXPECT_EQ(std::get<double>(seq[0].value), 1.5);
  EXPECT_EQ(std::get<double>(seq[1].value), -2.25);
  EXPECT_TRUE(seq[1].quality.invalid);
  EXPECT_EQ(seq[0].cause, "interrogation");

  auto sp = DecodeScapyFrame(frames["sp_tb"]);
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(std::get<bool>(sp[0].value), true);
  ASSERT_TRUE(sp[0].time.has_value());
  EXPECT_EQ(sp[0].time->UnixMilli(), 1710075907250);

  auto it = DecodeScapyFrame(frames["it_na"]);
  ASSERT_EQ(it.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(it[0].value), -5);
  EXPECT_EQ(it[0].sequence, 3);
  EXPECT_TRUE(it[0].quality.carry);
  EXPECT_EQ(it[0].cause, "counterInterrogation");

  auto st = DecodeScapyFrame(frames["st_na"]);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(st[0].value), -3);
  EXPECT_TRUE(st[0].transient);
}

TEST(Iec104Scapy, OurFramesDissectThere) {
  tarveloquin::testing::ScopedTz tz("Europe/Berlin");
  const std::uint8_t qoi = 20;
  const std::uint8_t sco = EncSCO(true, 1, false);
  const Bytes setFloat = EncSetFloat(2.5f, 0, false);
  const Bytes setScaled = EncSetScaled(-1234, 0, true);
  const Bytes time = EncodeCP56(base::Time::FromUnixMilli(1710075907250, base::Time::Zone::kLocal));
  const Bytes frames[] = {
      EncodeI(0, 0, EncodeASDU({.type = TypeID::kCIcNa1, .commonAddr = 7}, ByteView(&qoi, 1))),
      EncodeI(
          1, 0,
          EncodeASDU({.type = TypeID::kCScNa1, .commonAddr = 7, .ioa = 5000}, ByteView(&sco, 1))),
      EncodeI(2, 0, EncodeASDU({.type = TypeID::kCSeNc1, .commonAddr = 7, .ioa = 6000}, setFloat)),
      EncodeI(3, 0, EncodeASDU({.type = TypeID::kCSeNb1, .commonAddr = 7, .ioa = 6001}, setScaled)),
      EncodeI(4, 0, EncodeASDU({.type = TypeID::kCCsNa1, .commonAddr = 7}, time)),
  };
  std::vector<std::string> args = {"parse"};
  for (const Bytes& f : frames) args.push_back(base::HexSpaced(f));
  for (std::string& a : args) std::erase(a, ' ');
  auto parsed = Scapy(args);
  IEC104_NEED_SCAPY(parsed);
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  const std::string want =
      "100 6 7\n"
      "  0 qoi=20\n"
      "45 6 7\n"
      "  5000 s_or_e=0 qu=1 scs=1\n"
      "50 6 7\n"
      "  6000 scaled_value=2.5 action=0 ql=0\n"
      "49 6 7\n"
      "  6001 scaled_value=-1234 action=1 ql=0\n"
      "103 6 7\n"
      "  0 sec_milli=7250 iv_time=0 gen=0 minutes=5 su=0 hours=14 weekday=7 day_of_month=10 "
      "month=3 year=24\n";
  EXPECT_EQ(parsed.out, want);
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
