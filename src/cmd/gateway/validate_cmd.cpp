#include "cmd/gateway/validate_cmd.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "cmd/gateway/common.hpp"
#include "cmd/gateway/report.hpp"
#include "project/normalize.hpp"
#include "protocols/sequence/script_tests.hpp"
#include "validation/document.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::cmd::gateway {

namespace {

// The most of standard input a script test reads; the rest is left unread.
constexpr std::size_t kMaxRequest = std::size_t{4} << 20;

}  // namespace

base::Result<project::Project> LoadProjectFile(const std::string& path, base::Json* document) {
  auto data = base::ReadFile(path);
  if (!data) return base::Failf("cannot read {}: {}", path, data.error().Message());
  auto p = project::ParseFile(path, *data);
  if (!p && base::Is(p.error(), project::kNotAProject)) {
    return base::Failf("{} (gateway-config.json)", p.error().Message());
  }
  if (p && document != nullptr) {
    auto parsed = base::ParseJson(*data);  // ParseFile read it, so this reads too
    if (parsed) *document = std::move(*parsed);
  }
  return p;
}

int ValidateCommand(const std::vector<std::string>& args) {
  base::FlagSet fs("validate");
  std::string* config = fs.String("config", "", "project file");
  fs.String("data-dir", DefaultDataDir(), "data directory (accepted for the console; not used)");
  if (auto rest = fs.Parse(args); !rest) return rest.error();
  if (config->empty()) return Failure("--config is required");
  base::Json document;
  auto p = LoadProjectFile(*config, &document);
  if (!p) return Failure(p.error().Message());
  validation::Report report = validation::Validate(*p);
  validation::AddDocumentFindings(report, document);
  PrintReport(report);
  return report.ok ? kExitOk : kExitFailure;
}

int ScriptTestCommand(const std::vector<std::string>& args) {
  base::FlagSet fs("script-test");
  std::string* file = fs.String("file", "", "the request, as JSON (default: standard input)");
  if (auto rest = fs.Parse(args); !rest) return rest.error();
  auto data = file->empty() || *file == "-" ? ReadStdin(kMaxRequest) : base::ReadFile(*file);
  if (!data) return Failuref("reading the request: {}", data.error().Message());
  auto request = base::ParseJson(*data);
  if (request && !request->is_object()) {
    request = base::Failf("the request is a JSON {}, not an object", request->type_name());
  }
  protocols::sequence::ScriptTestRequest req;
  if (request) {
    if (auto st = FromJson(*request, "", req); !st) request = base::Fail(std::move(st.error()));
  }
  if (!request) {
    return Failuref("the request is not JSON a script test can read: {}",
                    request.error().Message());
  }
  auto report = protocols::sequence::RunScriptTests(req.script, req.tests);
  Print(base::WriteJson(ToJson(report)) + "\n");
  return kExitOk;
}

}  // namespace tarveloquin::cmd::gateway
