#include "localapi/localapi_rig.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "base/text.hpp"

namespace tarveloquin::localapi::rig {
namespace {

using base::Json;

// Takes every write; a tag on the path "jam" fails in the device.
class RigDriver : public sources::Driver, public sources::Writer {
 public:
  explicit RigDriver(std::shared_ptr<RigWrites> writes) : writes_(std::move(writes)) {}
  void Close() override {}
  void Start(const base::Context&, sources::Emit) override {}
  std::vector<device::Status> Status() override { return {}; }
  base::Status Write(const base::Context& ctx, const sources::WriteRequest& request) override {
    if (request.tag.source.path == "jam") return base::Fail("the device did not answer");
    std::lock_guard lock(writes_->mu);
    writes_->taken.push_back(request.tag.tagId + " " + base::WriteJson(request.value) + " " +
                             ctx.RequestId());
    return {};
  }

 private:
  std::shared_ptr<RigWrites> writes_;
};

project::Device RigDevice(std::string id, std::string name, std::string protocol,
                          bool enabled = true) {
  project::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.protocol = std::move(protocol);
  d.enabled = enabled;
  return d;
}

project::Tag RigTag(std::string id, std::string name, std::string deviceId, std::string access,
                    std::string path = {}) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.enabled = true;
  t.source.deviceId = std::move(deviceId);
  t.source.path = path.empty() ? t.tagId : std::move(path);
  t.dataType = "float64";
  t.access = std::move(access);
  return t;
}

// "Name: value" as a header field.
std::pair<std::string, std::string> HeaderOf(std::string_view line) {
  std::size_t colon = line.find(':');
  return {std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1)))};
}

}  // namespace

base::Json Answer::Json() const {
  auto parsed = base::ParseJson(body);
  return parsed ? *parsed : base::Json();
}

project::Project RigDesign() {
  project::Project p = project::New("rig plant");
  p.devices = project::List<project::Device>{
      RigDevice("plc", "Press 1", "rig"), RigDevice("aux", "Aux", "rig"),
      RigDevice("off", "Off", "rig", false), RigDevice("d1", "HTTP in", "local-api")};
  project::Tag speed = RigTag("plc-speed", "Speed", "plc", "rw");
  speed.unit = "rpm";
  project::Tag calc = RigTag("plc-calc", "Calc", "plc", "rw");
  calc.expression = "1 + 1";
  calc.source.deviceId.clear();
  project::Tag spare = RigTag("plc-spare", "Spare", "plc", "rw");
  spare.enabled = false;
  project::Tag configured = RigTag("lvl", "Level", "d1", "r", "level");
  p.tags = project::List<project::Tag>{speed,
                                       RigTag("plc-temp", "Temp", "plc", "r"),
                                       RigTag("plc-jam", "Jam", "plc", "rw", "jam"),
                                       calc,
                                       spare,
                                       RigTag("aux-level", "Level", "aux", "rw"),
                                       configured};
  p.localApi.emplace();
  p.localApi->http.listen = "127.0.0.1:0";
  p.localApi->http.allowRead = true;
  p.localApi->http.writeDevices = project::List<std::string>{"plc"};
  return p;
}

// The real service, remembering the server of the last run it opened.
class Rig::CapturingService : public engine::LocalApiService {
 public:
  explicit CapturingService(ServerOptions options) : real_(NewService(std::move(options))) {}
  std::unique_ptr<engine::LocalApiInbox> NewInbox() override { return real_->NewInbox(); }
  base::Result<std::unique_ptr<engine::LocalApiServer>> Start(const base::Context& ctx,
                                                              const project::LocalAPIHTTP& http,
                                                              engine::LocalApiDeps deps) override {
    auto server = real_->Start(ctx, http, std::move(deps));
    std::lock_guard lock(mu_);
    last_ = server ? dynamic_cast<Server*>(server->get()) : nullptr;
    return server;
  }
  Server* Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::shared_ptr<engine::LocalApiService> real_;
  std::mutex mu_;
  Server* last_ = nullptr;
};

Rig::Rig(ServerOptions options)
    : log_(std::make_shared<diag::Logger>(std::filesystem::path(), false)),
      rigSource_(
          [writes = writes_](
              const project::Project&, const std::vector<project::Device>&,
              const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
            return std::make_unique<RigDriver>(writes);
          },
          sources::Addressing::kText, {"rig"}),
      service_(std::make_shared<CapturingService>(std::move(options))) {
  engine::Deps deps;
  deps.localApi = service_;
  engine_ = std::make_unique<engine::Engine>(
      dir_.Path(), log_,
      [this](std::string_view owner, std::string_view field) {
        return owner == "local-api" && field == "token" ? token : std::string();
      },
      std::move(deps));
}

Rig::~Rig() { engine_->Stop(); }

void Rig::Start(project::Project design) {
  bool publishes = false;
  for (const project::Device& d : design.devices)
    publishes |= d.enabled && d.protocol == "local-api";
  auto st = engine_->Start(std::move(design), 1);
  if (!st) throw std::runtime_error(st.error().Message());
  // The source attaches to the inbox from its own task, a moment after the start.
  if (publishes && Api() != nullptr) {
    std::vector<std::string> auth;
    if (!token.empty()) auth.push_back("Authorization: Bearer " + token);
    testing::WaitUntil(
        [&] { return Call("GET", "/v1/info", {}, auth).Json().value("publish", false); });
  }
}

Server* Rig::Api() { return engine_->CurrentRun() ? service_->Last() : nullptr; }

Answer Rig::Curl(std::string_view method, std::string_view path, std::string_view body,
                 const std::vector<std::string>& headers) {
  Answer out;
  Server* server = Api();
  if (server == nullptr) return out;
  std::vector<std::string> argv = {
      "curl", "-sS", "-i", "--max-time", "30", "-X", std::string(method)};
  for (const std::string& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  if (!body.empty()) {
    // Through a file, so a body of any size and any bytes gets there as it is.
    std::filesystem::path file = dir_ / "body";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(body.data(), static_cast<std::streamsize>(body.size()));
    argv.push_back("--data-binary");
    argv.push_back("@" + file.string());
  }
  argv.push_back("http://" + server->Address() + std::string(path));
  testing::ProcessResult r = testing::RunProcess(argv);
  std::string_view text = r.out;
  // Interim answers ("100 Continue") come first, each ended by a blank line.
  while (true) {
    std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return out;
    std::string_view head = text.substr(0, end);
    text.remove_prefix(end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    out.status = std::stoi(std::string(statusLine.substr(statusLine.find(' ') + 1, 3)));
    if (out.status >= 200) {
      out.headers.clear();
      while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        out.headers.push_back(HeaderOf(head.substr(0, lineEnd)));
      }
      out.body = std::string(text);
      return out;
    }
  }
}

Answer Rig::Call(std::string_view method, std::string_view path, std::string_view body,
                 const std::vector<std::string>& headers, std::string_view peer) {
  Answer out;
  Server* server = Api();
  if (server == nullptr) return out;
  platform::HttpServerRequest request;
  request.method = std::string(method);
  request.target = std::string(path);
  for (const std::string& h : headers) request.headers.push_back(HeaderOf(h));
  request.body = std::string(body);
  request.peerAddress = std::string(peer);
  request.peerPort = 50000;
  platform::HttpServerResponse r = server->Serve(request);
  out.status = r.status;
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);
  return out;
}

std::vector<std::string> Rig::Lines(std::string_view part) {
  std::vector<std::string> out;
  for (const auto& e : log_->Recent("", 5000)) {
    if (e.message.find(part) != std::string::npos) out.insert(out.begin(), e.message);
  }
  return out;
}

}  // namespace tarveloquin::localapi::rig
