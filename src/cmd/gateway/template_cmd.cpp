// The `template` command: shows a machine template, or builds one machine's project from it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/gateway/admin.hpp"
#include "cmd/gateway/common.hpp"
#include "cmd/gateway/report.hpp"
#include "project/template.hpp"
#include "project/template_check.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::cmd::gateway {

namespace {

constexpr std::string_view kTemplateUsage =
    "usage: tarveloquin-gateway template info FILE | template apply --template FILE --name NAME "
    "[--set key=value] [--device Name=host:port#unit] [--dest Name.field=value] --out FILE";

// A base-10 integer with an optional sign, the whole text.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Writes the project file to the path the user gave, replacing what a file there held. A link is
// written through to the file it names and a device or pipe (/dev/stdout) as it is, so the path
// is opened as it stands rather than replaced by a renamed temporary file.
base::Status WriteProjectFile(const std::string& path, std::string_view data) {
  return base::WriteFileInPlace(path, data, base::kModeFile);
}

// Reads a template file and checks it; the error is the command's failure message.
base::Result<project::Template> LoadTemplate(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Failf("cannot read {}: {}", path, data.error().Message());
  auto t = project::ParseTemplate(*data);
  if (!t) return base::Failf("{} is not valid JSON: {}", path, t.error().Message());
  if (auto st = project::Check(*t); !st) {
    return base::Failf("{}: {}", path, st.error().Message());
  }
  return std::move(*t);
}

int TemplateInfo(const std::vector<std::string>& words) {
  if (words.empty()) return Failure("usage: tarveloquin-gateway template info FILE");
  auto t = LoadTemplate(words[0]);
  if (!t) return Failure(t.error().Message());
  const project::Project p = t->project.value_or(project::Project{});
  std::string out;
  out += fmt::format("Template:     {}\n", t->name);
  out += fmt::format("Description:  {}\n", t->description);
  out += fmt::format("Content:      {} devices, {} tags, {} destinations, {} routes, {} alarms\n",
                     p.devices.size(), p.tags.size(), p.destinations.size(), p.routes.size(),
                     p.alarms.size());
  for (const auto& d : p.devices) out += fmt::format("Device:       {} ({})\n", d.name, d.protocol);
  for (const auto& d : p.destinations) {
    out += fmt::format("Destination:  {} ({})\n", d.name, d.type);
  }
  for (const auto& param : t->parameters) {
    out += fmt::format("Parameter:    --set {}=...   {} (default {})\n", param.key, param.label,
                       base::Quote(param.defaultValue));
  }
  Print(out);
  return kExitOk;
}

int TemplateApply(const std::vector<std::string>& words) {
  base::FlagSet fs("template apply");
  std::string* templatePath = fs.String("template", "", "template file");
  std::string* name =
      fs.String("name", "", "name of the machine / new project; also the value of {{machine}}");
  std::string* outPath = fs.String("out", "", "project file to write (default: stdout)");
  fs.String("data-dir", DefaultDataDir(), "data directory");
  bool* freshIds = fs.Bool("fresh-ids", false,
                           "give devices, tags and destinations new IDs (default: keep the "
                           "template's IDs so secrets can be provisioned by ID)");
  std::vector<std::string>* sets = fs.Strings("set", "template parameter, key=value (repeatable)");
  std::vector<std::string>* devices = fs.Strings(
      "device",
      "device connection, Name=host[:port][#unit] or Name=serial:PORT[#unit] (repeatable)");
  std::vector<std::string>* dests =
      fs.Strings("dest", "destination setting, Name.field=value (repeatable)");
  if (auto rest = fs.Parse(words); !rest) return rest.error();
  if (templatePath->empty() || name->empty()) {
    return Failure("--template and --name are required");
  }

  project::Instance in;
  in.name = *name;
  in.keepIds = !*freshIds;
  for (const auto& s : *sets) {
    std::size_t eq = s.find('=');
    if (eq == std::string::npos) return Failuref("--set {}: expected key=value", base::Quote(s));
    in.values[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& d : *devices) {
    auto parsed = ParseDevice(d);
    if (!parsed) return Failure(parsed.error().Message());
    in.devices[parsed->first] = parsed->second;
  }
  for (const auto& d : *dests) {
    auto parsed = ParseDestSetting(d);
    if (!parsed) return Failure(parsed.error().Message());
    in.destinations[parsed->destination][parsed->field] = std::move(parsed->value);
  }

  // Every flag is checked before any file is read.
  auto t = LoadTemplate(*templatePath);
  if (!t) return Failure(t.error().Message());
  auto p = project::Instantiate(*t, in);
  if (!p) return Failure(p.error().Message());
  validation::Report report = validation::Validate(*p);
  std::string json = project::Marshal(*p, 2) + "\n";

  if (outPath->empty()) {
    Print(json);
  } else {
    if (auto st = WriteProjectFile(*outPath, json); !st) {
      return Failuref("cannot write {}: {}", *outPath, st.error().Message());
    }
    PrintReport(report);
    Print(fmt::format("Wrote {}. Run it with: tarveloquin-gateway run --config {}\n", *outPath,
                      *outPath));
  }
  // The project is written all the same: the user fixes it or the template.
  return report.ok ? kExitOk : kExitFailure;
}

}  // namespace

base::Result<std::pair<std::string, project::DeviceOverride>> ParseDevice(std::string_view text) {
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) {
    return base::Failf("--device {}: expected Name=host[:port][#unit] or Name=serial:PORT[#unit]",
                       base::Quote(text));
  }
  std::string deviceName(text.substr(0, eq));
  std::string_view conn = text.substr(eq + 1);
  project::DeviceOverride o;
  if (std::size_t hash = conn.find('#'); hash != std::string_view::npos) {
    std::string_view unit = conn.substr(hash + 1);
    auto n = ParseInteger(unit);
    if (!n) {
      return base::Failf("--device {}: unit {} is not a number", base::Quote(text),
                         base::Quote(unit));
    }
    o.unitId = *n;
    conn = conn.substr(0, hash);
  }
  if (conn.size() > 6 && conn.starts_with("serial:")) {
    o.serialPort = std::string(conn.substr(7));
    return std::pair{std::move(deviceName), std::move(o)};
  }
  // A colon in the first place does not start a port.
  if (std::size_t colon = conn.rfind(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view port = conn.substr(colon + 1);
    auto n = ParseInteger(port);
    if (!n) {
      return base::Failf("--device {}: port {} is not a number", base::Quote(text),
                         base::Quote(port));
    }
    o.port = *n;
    conn = conn.substr(0, colon);
  }
  if (!conn.empty()) o.host = std::string(conn);
  return std::pair{std::move(deviceName), std::move(o)};
}

base::Result<DestSetting> ParseDestSetting(std::string_view text) {
  std::size_t eq = text.find('=');
  std::string_view left = text.substr(0, eq);
  std::size_t dot = left.rfind('.');
  if (eq == std::string_view::npos || dot == std::string_view::npos || dot == 0) {
    return base::Failf("--dest {}: expected Name.field=value", base::Quote(text));
  }
  DestSetting out;
  out.destination = std::string(left.substr(0, dot));
  out.field = std::string(left.substr(dot + 1));
  std::string_view raw = text.substr(eq + 1);
  auto parsed = base::ParseJson(raw);
  out.value = parsed ? std::move(*parsed) : base::Json(std::string(raw));
  return out;
}

int TemplateCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Failure(kTemplateUsage);
  const std::vector<std::string> words(args.begin() + 1, args.end());
  if (args[0] == "info") return TemplateInfo(words);
  if (args[0] == "apply") return TemplateApply(words);
  return Failuref("unknown template command {}", base::Quote(args[0]));
}

}  // namespace tarveloquin::cmd::gateway
