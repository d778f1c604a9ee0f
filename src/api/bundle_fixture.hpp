// Activation bundles for the API's tests, packed in memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "project/project.hpp"

namespace tarveloquin::api::fixture {

// PlantProject under another identifier and name.
project::Project DesignProject(std::string id, std::string name);

// What one test bundle holds.
struct BundleSpec {
  project::Project project = DesignProject("press-line", "Press line");
  std::string designName;
  std::string slug;
  std::int64_t flowVersion = 7;
  std::string runtimeVersion;
  std::vector<std::pair<std::string, std::string>> members;  // beside manifest and project
  bool withProject = true;
};

// The bundle's archive: manifest.json, project.json (unless left out) and the members.
std::string PackBundle(const BundleSpec& spec);
// An update.json linking to https://portal.example/device, checked every 120 s.
std::string SiteLinkText(const std::string& projectId, const std::string& token);

}  // namespace tarveloquin::api::fixture
