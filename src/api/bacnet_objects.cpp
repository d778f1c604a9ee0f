// The BACnet object map of a project being edited: which object (type, instance, units) each tag
// routed to a BACnet device destination gets, with the types it may take.
#include <map>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "base/json.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"
#include "protocols/bacnetdevice/config.hpp"
#include "routing/payload.hpp"

namespace tarveloquin::api {

base::Result<Reply> Server::BacnetObjects(Request& r) {
  base::Json rawProject;
  std::string destinationId;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               rd.Get("project", rawProject);
                               rd.Get("destinationId", destinationId);
                             });
      !st) {
    return base::Fail(st.error());
  }
  project::Project p;
  if (!rawProject.is_null()) {
    if (auto st = project::FromJson(rawProject, "project", p); !st) {
      return base::Fail(BodyError(st.error()));
    }
  }
  project::Normalize(p);

  // Every destination with the identifier decodes over the same map; its kind is not looked at
  // and a map that does not decode is left as far as it read.
  std::map<std::string, protocols::bacnetdevice::ObjectConfig> objects;
  for (const auto& d : p.destinations) {
    if (d.id == destinationId) (void)protocols::bacnetdevice::ParseObjects(d.config, objects);
  }
  std::vector<adapter::TagInfo> tags = routing::ServedTags(p, destinationId);
  std::vector<protocols::bacnetdevice::Assignment> assigned =
      protocols::bacnetdevice::Resolve(tags, objects);

  base::Json rows = base::Json::array();
  for (std::size_t i = 0; i < assigned.size(); ++i) {
    base::Json row = protocols::bacnetdevice::ToJson(assigned[i]);
    row["device"] = tags[i].device;
    row["tag"] = tags[i].name;
    row["unit"] = tags[i].unit;
    row["dataType"] = tags[i].dataType;
    rows.push_back(std::move(row));
  }
  return Reply(base::Json{{"objects", std::move(rows)}});
}

}  // namespace tarveloquin::api
