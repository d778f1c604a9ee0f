// Fuzz target for the request bodies: every POST route's handler over the same bytes, on a small
// design with fake write and publish functions. The test build replays it over a fixed-seed
// mutation pass (body_mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/destination.hpp"
#include "base/json.hpp"
#include "localapi/api.hpp"

namespace tarveloquin::localapi {
namespace {

std::shared_ptr<const project::Project> FuzzDesign() {
  auto p = std::make_shared<project::Project>();
  project::Device d;
  d.id = "plc";
  d.name = "Press 1";
  d.protocol = "rig";
  d.enabled = true;
  p->devices.push_back(d);
  for (const char* name : {"speed", "temp"}) {
    project::Tag t;
    t.tagId = std::string("plc-") + name;
    t.name = name;
    t.enabled = true;
    t.source.deviceId = "plc";
    t.dataType = "float64";
    t.access = std::string_view(name) == "speed" ? "rw" : "r";
    p->tags.push_back(t);
  }
  return p;
}

const Api& FuzzApi() {
  static const Api kApi([] {
    ApiSettings s;
    s.http.allowRead = true;
    s.http.writeDevices = project::List<std::string>{"plc"};
    s.deps.project = FuzzDesign();
    s.deps.get = [](std::string_view) { return std::optional<tags::Value>(); };
    // Texts are refused like the engine refuses them, other values fail or pass by their kind.
    s.deps.write = [](const base::Context&, std::string_view, const base::Json& value,
                      std::string_view) -> base::Status {
      if (value.is_string())
        return base::Fail(base::Error("write refused", &adapter::kWriteRefused));
      if (value.is_boolean()) return base::Fail("the device did not answer");
      return {};
    };
    s.deps.publish = [](std::string_view name, const base::Json&) -> base::Status {
      if (name.size() % 7 == 0) return base::Fail("not wired");
      return {};
    };
    return s;
  }());
  return kApi;
}

void CheckFuzzAnswer(bool ok) {
  if (!ok) std::abort();
}

}  // namespace
}  // namespace tarveloquin::localapi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarveloquin;  // NOLINT: the fuzz entry sits outside our namespaces
  std::string body(reinterpret_cast<const char*>(data), size);
  for (const char* route : {"/v1/read", "/v1/write", "/v1/publish"}) {
    platform::HttpServerRequest request;
    request.method = "POST";
    request.target = route;
    request.body = body;
    request.peerAddress = "127.0.0.1";
    platform::HttpServerResponse r = localapi::FuzzApi().Serve(request);
    // Every body gets one of the route's answers, as one JSON object and a line break.
    localapi::CheckFuzzAnswer(r.status == 200 || r.status == 400 || r.status == 403 ||
                              r.status == 404 || r.status == 409 || r.status == 502);
    localapi::CheckFuzzAnswer(r.body.ends_with('\n'));
    auto answer = base::ParseJson(r.body);
    localapi::CheckFuzzAnswer(answer && answer->is_object() && answer->contains("ok"));
    localapi::CheckFuzzAnswer((*answer)["ok"].get<bool>() == (r.status == 200));
  }
  return 0;
}
