// The `template` command: the info lines, the project it builds, and how it reads its flags.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/gateway/admin.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

ProcessResult RunTemplateGateway(std::vector<std::string> args) {
  args.insert(args.begin(),
              (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string());
  return testing::RunProcess(args);
}

std::string Fixture(const std::string& name) {
  return (testing::SourceDir() / "src/cmd/gateway/testdata" / name).string();
}

base::Json MustParse(const std::string& text) {
  auto j = base::ParseJson(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : base::Json();
}

TEST(TemplateCommandTest, Info) {
  ProcessResult r =
      RunTemplateGateway({"template", "info", Fixture("press.template.json"), "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Template:     Press\n"
            "Description:  One hydraulic press\n"
            "Content:      1 devices, 1 tags, 1 destinations, 1 routes, 0 alarms\n"
            "Device:       Press1 (modbus-tcp)\n"
            "Destination:  Mqtt (mqtt)\n"
            "Parameter:    --set ip=...   PLC address (default \"192.168.0.10\")\n"
            "Parameter:    --set line=...   Line number (default \"\")\n");

  // A template whose texts use no placeholder has no parameters, and no "Parameter:" line.
  TempDir tmp;
  auto doc = MustParse(*base::ReadFile(Fixture("cell.template.json")));
  doc["project"]["destinations"][1]["config"]["url"] = "http://10.0.0.5/in";
  doc["project"]["routes"][0]["topic"] = "plant/cell";
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "plain.json", base::WriteJson(doc)));
  r = RunTemplateGateway({"template", "info", (tmp / "plain.json").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Template:     Cell\n"
            "Description:  A cell with two outputs\n"
            "Content:      0 devices, 1 tags, 2 destinations, 1 routes, 0 alarms\n"
            "Destination:  Mqtt (mqtt)\n"
            "Destination:  My.Dest (http)\n");
}

TEST(TemplateCommandTest, TemplatesThatCannotBeLoaded) {
  TempDir tmp;
  const std::string missing = (tmp / "missing.json").string();
  const std::string broken = (tmp / "broken.json").string();
  const std::string notTemplate = (tmp / "project.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(broken, "{\"format\":"));
  ASSERT_TRUE(base::WriteFileAtomic(
      notTemplate, R"({"format":"tarveloquin-gateway-project","name":"x","project":{}})"));
  struct Case {
    std::vector<std::string> args;
    std::string errStart;
  };
  const Case cases[] = {
      {{"template", "info", missing}, "cannot read " + missing + ": "},
      {{"template", "info", broken}, broken + " is not valid JSON: "},
      {{"template", "info", notTemplate},
       notTemplate +
           ": this is not an Veltrane template (format \"tarveloquin-gateway-project\")\n"},
      {{"template", "apply", "--template", missing, "--name", "M"},
       "cannot read " + missing + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errStart);
    ProcessResult r = RunTemplateGateway(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
  }
}

TEST(TemplateCommandTest, ApplyWritesTheProjectAndTheReport) {
  TempDir tmp;
  const std::string out = (tmp / "cell-7.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(out, "old content"));
  ProcessResult r = RunTemplateGateway({"template",   "apply",
                                        "--template", Fixture("cell.template.json"),
                                        "--name",     "Cell 7",
                                        "--set",      "line=first",
                                        "--set",      "line=4",
                                        "--set",      "ip=10.9.9.9",
                                        "--dest",     "Mqtt.qos=1",
                                        "--dest",     "Mqtt.brokerUrl=mqtt://broker.plant:1884",
                                        "--dest",     "My.Dest.user=plc",
                                        "--dest",     R"(Mqtt.tls={"on":true})",
                                        "--out",      out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "  WARNING project      Cell 7                   the project has no devices\n"
            "0 error(s), 1 warning(s)\n"
            "Wrote " +
                out + ". Run it with: tarveloquin-gateway run --config " + out + "\n");
  EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
  auto text = base::ReadFile(out);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"tarveloquin-gateway-project\",\n"));
  EXPECT_TRUE(text->ends_with("}\n"));
  base::Json p = MustParse(*text);
  EXPECT_EQ(p["name"], "Cell 7");
  // The template's identifiers are kept, so credentials can be stored for them beforehand.
  EXPECT_EQ(p["destinations"][0]["id"], "dst-mqtt");
  EXPECT_EQ(base::WriteJson(p["destinations"][0]["config"]),
            R"({"brokerUrl":"mqtt://broker.plant:1884","qos":1,"tls":{"on":true}})");
  EXPECT_EQ(base::WriteJson(p["destinations"][1]["config"]),
            R"({"url":"http://10.9.9.9/in","user":"plc"})");
  EXPECT_EQ(p["routes"][0]["topic"], "plant/Cell 7/4/{tag}");

  // Without --out only the project goes to standard output; --fresh-ids gives new identifiers.
  r = RunTemplateGateway({"template", "apply", "--template", Fixture("cell.template.json"),
                          "--name", "Cell 8", "--fresh-ids"});
  EXPECT_EQ(r.status, 0) << r.err;
  base::Json fresh = MustParse(r.out);
  EXPECT_EQ(fresh["routes"][0]["topic"], "plant/Cell 8/1/{tag}");
  EXPECT_NE(fresh["destinations"][0]["id"], "dst-mqtt");
  EXPECT_EQ(fresh["routes"][0]["destinationId"], fresh["destinations"][0]["id"]);
}

// --out names the file the user wants: a link is written through, not replaced, and a write
// that fails leaves no file of its own beside the path.
TEST(TemplateCommandTest, OutIsWrittenWhereItPoints) {
  TempDir tmp;
  const fs::path real = tmp / "real.json";
  const fs::path link = tmp / "link.json";
  ASSERT_TRUE(base::WriteFileAtomic(real, "old content"));
  fs::create_symlink(real.filename(), link);
  ProcessResult r =
      RunTemplateGateway({"template", "apply", "--template", Fixture("cell.template.json"),
                          "--name", "C", "--out", link.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  auto text = base::ReadFile(real);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"tarveloquin-gateway-project\",\n")) << *text;

  const fs::path folder = tmp / "folder";
  fs::create_directory(folder);
  r = RunTemplateGateway({"template", "apply", "--template", Fixture("cell.template.json"),
                          "--name", "C", "--out", folder.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "cannot write " + folder.string() + ": open " + folder.string() + ": Is a directory\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Path()), fs::directory_iterator()), 3);
}

TEST(TemplateCommandTest, ValidationErrorsStillWriteTheProject) {
  TempDir tmp;
  // Two destinations with one identifier: an error whatever the protocols of this build.
  std::string doc = *base::ReadFile(Fixture("cell.template.json"));
  doc.replace(doc.find("\"dst-http\""), 10, "\"dst-mqtt\"");
  const std::string tmpl = (tmp / "dup.json").string();
  ASSERT_TRUE(base::WriteFileAtomic(tmpl, doc));
  const std::string out = (tmp / "dup-project.json").string();

  ProcessResult r =
      RunTemplateGateway({"template", "apply", "--template", tmpl, "--name", "C", "--out", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  ERROR   destination  My.Dest "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n1 error(s), 1 warning(s)\nWrote " + out + ". "), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(out));

  r = RunTemplateGateway({"template", "apply", "--template", tmpl, "--name", "C"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(MustParse(r.out)["name"], "C");
}

TEST(TemplateCommandTest, DeviceOverridesReachTheProject) {
  ProcessResult r = RunTemplateGateway(
      {"template", "apply", "--template", Fixture("press.template.json"), "--name", "P", "--set",
       "line=1", "--device", "Press1=serial:/dev/ttyS0", "--device", "Press1=192.168.1.20:502#3"});
  // The status follows the drivers of this build; the project is printed either way.
  EXPECT_EQ(r.err, "");
  base::Json device = MustParse(r.out)["devices"][0];
  EXPECT_EQ(device["host"], "192.168.1.20");
  EXPECT_EQ(device["port"], 502);
  EXPECT_EQ(device["unitId"], 3);
  EXPECT_FALSE(device.contains("serialPort") && device["serialPort"] == "/dev/ttyS0");

  r = RunTemplateGateway({"template", "apply", "--template", Fixture("press.template.json"),
                          "--name", "P", "--set", "line=1", "--device", "Ghost=10.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "the template has no device \"Ghost\"\n");
}

TEST(TemplateCommandTest, FlagSyntaxIsCheckedBeforeAnyFile) {
  const std::string usage =
      "usage: tarveloquin-gateway template info FILE | template apply --template FILE --name NAME "
      "[--set key=value] [--device Name=host:port#unit] [--dest Name.field=value] --out FILE\n";
  const std::vector<std::string> apply = {"template",        "apply",  "--template",
                                          "/nowhere/t.json", "--name", "M"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = apply;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"template"}, 1, usage},
      {{"template", "info"}, 1, "usage: tarveloquin-gateway template info FILE\n"},
      {{"template", "show"}, 1, "unknown template command \"show\"\n"},
      {{"template", "apply", "--name", "M"}, 1, "--template and --name are required\n"},
      {{"template", "apply", "--template", "t.json"}, 1, "--template and --name are required\n"},
      {with({"--set", "ip"}), 1, "--set \"ip\": expected key=value\n"},
      {with({"--device", "Press1"}), 1,
       "--device \"Press1\": expected Name=host[:port][#unit] or Name=serial:PORT[#unit]\n"},
      {with({"--device", "Press1=host:abc"}), 1,
       "--device \"Press1=host:abc\": port \"abc\" is not a number\n"},
      {with({"--dest", ".port=1"}), 1, "--dest \".port=1\": expected Name.field=value\n"},
      {with({"--set", "a=1", "--dest", "Mqtt.port"}), 1,
       "--dest \"Mqtt.port\": expected Name.field=value\n"},
      {with({"--fresh-ids=maybe"}), 2, "invalid boolean value \"maybe\" for -fresh-ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ProcessResult r = RunTemplateGateway(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

TEST(ParseDeviceTest, Connections) {
  struct Case {
    std::string text;
    std::string name;
    project::DeviceOverride want;
  };
  const Case cases[] = {
      {"Press1=192.168.1.20:502#3", "Press1", {"192.168.1.20", 502, 3, {}, {}}},
      {"Press1=plc.local", "Press1", {"plc.local", {}, {}, {}, {}}},
      {"Press1=serial:COM3#7", "Press1", {{}, {}, 7, "COM3", {}}},
      {"Press1=serial:/dev/ttyUSB0", "Press1", {{}, {}, {}, "/dev/ttyUSB0", {}}},
      {"Press1=#5", "Press1", {{}, {}, 5, {}, {}}},
      {"Press1=#+5", "Press1", {{}, {}, 5, {}, {}}},
      // A colon in the first place does not start a port.
      {"Press1=:502", "Press1", {":502", {}, {}, {}, {}}},
      // "serial:" is longer than six characters, so it names a serial port, an empty one.
      {"Press1=serial:#1", "Press1", {{}, {}, 1, "", {}}},
      {"Press1=[fe80::1]:502", "Press1", {"[fe80::1]", 502, {}, {}, {}}},
      {"A=B=c", "A", {"B=c", {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDevice(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->first, c.name);
    EXPECT_EQ(got->second, c.want);
  }
  struct Bad {
    std::string text;
    std::string err;
  };
  const Bad bad[] = {
      {"=10.0.0.1",
       "--device \"=10.0.0.1\": expected Name=host[:port][#unit] or "
       "Name=serial:PORT[#unit]"},
      {"Press1=",
       "--device \"Press1=\": expected Name=host[:port][#unit] or "
       "Name=serial:PORT[#unit]"},
      {"Press1=h#x", "--device \"Press1=h#x\": unit \"x\" is not a number"},
      {"Press1=h#", "--device \"Press1=h#\": unit \"\" is not a number"},
      {"Press1=h#1#2", "--device \"Press1=h#1#2\": unit \"1#2\" is not a number"},
      {"Press1=h:", "--device \"Press1=h:\": port \"\" is not a number"},
      {"Press1=h:99999999999999999999",
       "--device \"Press1=h:99999999999999999999\": port \"99999999999999999999\" is not a "
       "number"},
  };
  for (const auto& b : bad) {
    auto got = ParseDevice(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().Message(), b.err);
  }
}

TEST(ParseDestSettingTest, NameFieldAndValue) {
  struct Case {
    std::string text;
    std::string destination, field, valueJson;
  };
  const Case cases[] = {
      {"Mqtt.port=1883", "Mqtt", "port", "1883"},
      {"Mqtt.host=broker.local", "Mqtt", "host", "\"broker.local\""},
      {"My.Dest.user=plc", "My.Dest", "user", "\"plc\""},
      {"Mqtt.tls=true", "Mqtt", "tls", "true"},
      {"Mqtt.x=null", "Mqtt", "x", "null"},
      {"Mqtt.name=\"quoted\"", "Mqtt", "name", "\"quoted\""},
      {"Mqtt.list=[1, 2]", "Mqtt", "list", "[1,2]"},
      {"Mqtt.empty=", "Mqtt", "empty", "\"\""},
      {"Mqtt.eq=a=b", "Mqtt", "eq", "\"a=b\""},
      {"Mqtt.=1", "Mqtt", "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDestSetting(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->destination, c.destination);
    EXPECT_EQ(got->field, c.field);
    EXPECT_EQ(base::WriteJson(got->value), c.valueJson);
  }
  for (const char* bad : {".port=1", "Mqtt=1", "Mqtt.port", "a=b.c"}) {
    auto got = ParseDestSetting(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), fmt::format("--dest \"{}\": expected Name.field=value", bad));
  }
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
