#include "project/converter.hpp"

#include "base/record.hpp"

namespace tarveloquin::project {

using base::Json;
using base::Status;
namespace record = base::record;

constexpr auto kUnitMappingFields = std::tuple{
    record::Always("from", &UnitMapping::from),
    record::Always("to", &UnitMapping::to),
};

Json ToJson(const UnitMapping& v) { return record::Write(v, kUnitMappingFields); }

Status FromJson(const Json& j, std::string path, UnitMapping& out) {
  return record::Read(j, std::move(path), out, kUnitMappingFields);
}

constexpr auto kConverterFields = std::tuple{
    record::Always("id", &Converter::id),
    record::Always("name", &Converter::name),
    record::Always("enabled", &Converter::enabled),
    record::Always("transport", &Converter::transport),
    record::Always("bind", &Converter::bind),
    record::Always("listenPort", &Converter::listenPort),
    record::Always("maxClients", &Converter::maxClients),
    record::Always("framing", &Converter::framing),
    record::Always("serialPort", &Converter::serialPort),
    record::Always("baud", &Converter::baud),
    record::Always("dataBits", &Converter::dataBits),
    record::Always("stopBits", &Converter::stopBits),
    record::Always("parity", &Converter::parity),
    record::Always("unitMap", &Converter::unitMap),
    record::Always("allowWrites", &Converter::allowWrites),
    record::Always("timeoutMs", &Converter::timeoutMs),
    record::Always("retries", &Converter::retries),
    record::Always("minRequestIntervalMs", &Converter::minRequestIntervalMs),
};

Json ToJson(const Converter& v) { return record::Write(v, kConverterFields); }

Status FromJson(const Json& j, std::string path, Converter& out) {
  return record::Read(j, std::move(path), out, kConverterFields);
}

}  // namespace tarveloquin::project
