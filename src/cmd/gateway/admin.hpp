// The administration commands that work on the data directory while the gateway may or may not
// run: `secrets` (credential store), `user` (accounts of the configuration database) and
// `template` (machine templates). Each takes the words after its command word and returns the
// exit status.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "project/template_check.hpp"

namespace tarveloquin::cmd::gateway {

int SecretsCommand(const std::vector<std::string>& args);
int UserCommand(const std::vector<std::string>& args);
int TemplateCommand(const std::vector<std::string>& args);

// "Name=host[:port][#unit]" or "Name=serial:PORT[#unit]": the device's name and the connection
// settings it overrides. The error is the command's failure message.
base::Result<std::pair<std::string, project::DeviceOverride>> ParseDevice(std::string_view text);

struct DestSetting {
  std::string destination;
  std::string field;
  base::Json value;
};
// "Name.field=value": the value is the JSON it spells, else the text as written. The name may
// hold dots; the field is after the last one.
base::Result<DestSetting> ParseDestSetting(std::string_view text);

}  // namespace tarveloquin::cmd::gateway
