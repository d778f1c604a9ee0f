#include "protocols/modbussrv/config.hpp"

#include <fmt/format.h>

#include <map>
#include <tuple>

#include "adapter/destination_config.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::modbussrv {

namespace {

constexpr auto kMapEntryFields = std::tuple{
    base::record::Always("tag", &MapEntry::tag),
    base::record::Always("space", &MapEntry::space),
    base::record::Always("address", &MapEntry::address),
};

constexpr auto kConfigFields = std::tuple{
    base::record::Always("transport", &Config::transport),
    base::record::Always("listen", &Config::listen),
    base::record::Always("maxClients", &Config::maxClients),
    base::record::Always("serialPort", &Config::serialPort),
    base::record::Always("baud", &Config::baud),
    base::record::Always("dataBits", &Config::dataBits),
    base::record::Always("stopBits", &Config::stopBits),
    base::record::Always("parity", &Config::parity),
    base::record::Always("unitId", &Config::unitId),
    base::record::Always("startAddress", &Config::startAddress),
    base::record::Always("numberType", &Config::numberType),
    base::record::Always("byteOrder", &Config::byteOrder),
    base::record::Always("badQuality", &Config::badQuality),
    base::record::Always("map", &Config::map),
};

adapter::Issue Finding(std::string field, std::string message) {
  return {.level = std::string(adapter::kLevelError),
          .scope = "destination",
          .field = std::move(field),
          .message = std::move(message)};
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options) {
    if (v == o) return true;
  }
  return false;
}

}  // namespace

int WordsOf(std::string_view numberType) {
  if (!OneOf(numberType, {"float32", "float64", "int16", "uint16", "int32", "uint32"})) return 0;
  auto type = tags::DataTypeNamed(numberType);
  return type ? tags::Words(*type, 1) : 0;
}

bool IsSpace(std::string_view space) {
  return OneOf(space, {"holding", "input", "coil", "discrete"});
}

bool IsRegisterSpace(std::string_view space) { return space == "holding" || space == "input"; }

base::Status FromJson(const base::Json& j, std::string path, MapEntry& out) {
  return base::record::Read(j, std::move(path), out, kMapEntryFields);
}

base::Result<Config> Parse(const base::Json& config) {
  auto c = adapter::ReadConfig<Config>(config, kConfigFields);
  if (!c) return c;
  c->transport = base::AsciiLower(c->transport);
  c->numberType = base::AsciiLower(c->numberType);
  c->badQuality = base::AsciiLower(c->badQuality);
  c->byteOrder = base::AsciiUpper(c->byteOrder);
  if (c->maxClients < 1) c->maxClients = 8;
  return c;
}

std::vector<adapter::Issue> Validate(const Config& c) {
  std::vector<adapter::Issue> out;
  if (c.transport == "tcp") {
    if (base::TrimSpace(c.listen).empty()) {
      out.push_back(Finding("listen", "a listen address is required, e.g. 0.0.0.0:502"));
    }
  } else if (c.transport == "rtu" || c.transport == "ascii") {
    if (base::TrimSpace(c.serialPort).empty()) {
      out.push_back(Finding("serialPort", "a serial port is required for " + c.transport));
    }
    if (!OneOf(c.parity, {"none", "even", "odd"})) {
      out.push_back(Finding("parity", "parity must be none, even or odd"));
    }
  } else {
    out.push_back(Finding("transport", "transport must be tcp, rtu or ascii"));
  }
  if (c.unitId < 0 || c.unitId > 247) out.push_back(Finding("unitId", "unit ID must be 0-247"));
  if (c.startAddress < 0 || c.startAddress > 65535) {
    out.push_back(Finding("startAddress", "the first address must be 0-65535"));
  }
  if (WordsOf(c.numberType) == 0) {
    out.push_back(
        Finding("numberType",
                "numbers must be served as float32, float64, int16, uint16, int32 or uint32"));
  }
  if (!OneOf(c.byteOrder, {"ABCD", "BADC", "CDAB", "DCBA"})) {
    out.push_back(Finding("byteOrder", "byte order must be ABCD, BADC, CDAB or DCBA"));
  }
  if (!OneOf(c.badQuality, {"exception", "hold", "zero"})) {
    out.push_back(Finding("badQuality", "badQuality must be exception, hold or zero"));
  }
  // Which entry first holds each occupied "space:address".
  std::map<std::string, std::string> taken;
  const int numberWords = std::max(WordsOf(c.numberType), 1);
  for (std::size_t i = 0; i < c.map.size(); i++) {
    const MapEntry& e = c.map[i];
    const std::string field = fmt::format("map[{}]", i);
    if (base::TrimSpace(e.tag).empty()) {
      out.push_back(Finding(field, "a map entry needs a tag name"));
      continue;
    }
    const std::string space = base::AsciiLower(e.space);
    if (!IsSpace(space)) {
      out.push_back(Finding(field, e.tag + ": space must be holding, input, coil or discrete"));
      continue;
    }
    if (e.address < 0 || e.address > 65535) {
      out.push_back(Finding(field, e.tag + ": address must be 0-65535"));
      continue;
    }
    const int words = IsRegisterSpace(space) ? numberWords : 1;
    std::vector<std::string> keys;
    for (int w = 0; w < words; w++) keys.push_back(fmt::format("{}:{}", space, e.address + w));
    for (const std::string& key : keys) {
      if (auto it = taken.find(key); it != taken.end()) {
        out.push_back(
            Finding(field, fmt::format("{} and {} both occupy {}", e.tag, it->second, key)));
        break;
      }
    }
    for (const std::string& key : keys) taken.emplace(key, e.tag);
  }
  return out;
}

adapter::Descriptor Describe() {
  using adapter::Field;
  const std::string serial = "transport=rtu|ascii";
  return {
      .name = std::string(kKind),
      .title = "Modbus Server (TCP / RTU / ASCII)",
      .version = "1.0.0",
      .description =
          "The gateway acts as a Modbus slave: routed tags are served as holding and input "
          "registers (numbers) and coils (booleans) to masters that speak only Modbus, over TCP, "
          "RTU or ASCII. Read-only: write function codes are refused. The assigned register map "
          "is written beside the runtime's data; registers in a block that nothing is served at "
          "read as 0.",
      .capabilities = {.read = true},
      .configSchema =
          {
              {.key = "transport",
               .label = "Transport",
               .type = "select",
               .defaultValue = base::Json("tcp"),
               .options = {"tcp", "rtu", "ascii"},
               .group = "Server"},
              {.key = "listen",
               .label = "Listen address",
               .type = "string",
               .defaultValue = base::Json("0.0.0.0:502"),
               .help = "Ports below 1024 need root or CAP_NET_BIND_SERVICE; 5020 is a common "
                       "unprivileged choice",
               .group = "Server",
               .showIf = "transport=tcp"},
              {.key = "maxClients",
               .label = "Maximum masters",
               .type = "number",
               .defaultValue = base::Json(8),
               .group = "Server",
               .showIf = "transport=tcp"},
              {.key = "serialPort",
               .label = "Serial port",
               .type = "string",
               .group = "Server",
               .showIf = serial},
              {.key = "baud",
               .label = "Baud",
               .type = "number",
               .defaultValue = base::Json(9600),
               .group = "Server",
               .showIf = serial},
              {.key = "dataBits",
               .label = "Data bits",
               .type = "number",
               .defaultValue = base::Json(8),
               .group = "Server",
               .showIf = serial},
              {.key = "stopBits",
               .label = "Stop bits",
               .type = "number",
               .defaultValue = base::Json(1),
               .group = "Server",
               .showIf = serial},
              {.key = "parity",
               .label = "Parity",
               .type = "select",
               .defaultValue = base::Json("none"),
               .options = {"none", "even", "odd"},
               .group = "Server",
               .showIf = serial},
              {.key = "unitId",
               .label = "Unit ID",
               .type = "number",
               .defaultValue = base::Json(1),
               .help = "The slave address this server answers to",
               .group = "Server"},
              {.key = "startAddress",
               .label = "First register / coil",
               .type = "number",
               .defaultValue = base::Json(0),
               .group = "Register map"},
              {.key = "numberType",
               .label = "Numbers served as",
               .type = "select",
               .defaultValue = base::Json("float32"),
               .options = {"float32", "float64", "int16", "uint16", "int32", "uint32"},
               .group = "Register map"},
              {.key = "byteOrder",
               .label = "Byte order",
               .type = "select",
               .defaultValue = base::Json("ABCD"),
               .options = {"ABCD", "BADC", "CDAB", "DCBA"},
               .group = "Register map"},
              {.key = "badQuality",
               .label = std::string(kBadQualityLabel),
               .type = "select",
               .defaultValue = base::Json("exception"),
               .options = {"exception", "hold", "zero"},
               .help = "exception answers 04; hold serves the last good value; zero serves 0. "
                       "Only exception tells the master the truth.",
               .group = "Register map"},
              {.key = "map",
               .label = "Fixed locations",
               .type = "json",
               .help = "[{\"tag\":\"Meter/Volts\",\"space\":\"holding\",\"address\":100}]. Tags "
                       "not listed follow the last mapped address, in the order the design "
                       "lists them.",
               .group = "Register map"},
          },
      .model = std::string(adapter::kModelServer),
  };
}

}  // namespace tarveloquin::protocols::modbussrv
