#include "api/bundle_fixture.hpp"

#include <gtest/gtest.h>

#include "api/api_fixture.hpp"
#include "api/zip_writer.hpp"
#include "base/json.hpp"
#include "bundle/bundle.hpp"

namespace tarveloquin::api::fixture {

project::Project DesignProject(std::string id, std::string name) {
  project::Project p = PlantProject();
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

std::string PackBundle(const BundleSpec& spec) {
  bundle::Manifest m{.format = "tarveloquin-activation",
                     .version = 2,
                     .designId = spec.project.id,
                     .designName = spec.designName,
                     .slug = spec.slug,
                     .flowVersion = spec.flowVersion,
                     .runtimeVersion = spec.runtimeVersion};
  ZipWriter w;
  EXPECT_TRUE(w.Add("manifest.json", base::WriteJson(bundle::ToJson(m))));
  if (spec.withProject) {
    EXPECT_TRUE(w.Add("project.json", base::WriteJson(project::ToJson(spec.project))));
  }
  for (const auto& [name, content] : spec.members) EXPECT_TRUE(w.Add(name, content));
  auto zip = w.Finish();
  EXPECT_TRUE(zip);
  return zip.value_or("");
}

std::string SiteLinkText(const std::string& projectId, const std::string& token) {
  return base::WriteJson(base::Json{{"format", "tarveloquin-update"},
                                    {"version", 1},
                                    {"server", "https://portal.example/device"},
                                    {"projectId", projectId},
                                    {"token", token},
                                    {"checkEverySec", 120}});
}

}  // namespace tarveloquin::api::fixture
