#include "protocols/mtconnect/fuzz_target.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "protocols/mtconnect/documents.hpp"

namespace tarveloquin::protocols::mtconnect::fuzz {
namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void RequireClientError(const base::Error& err) {
  Require(std::string_view(err.Message()).starts_with("mtconnect: "));
}

std::size_t CountItems(const Component& c) {
  std::size_t n = c.dataItems.size();
  for (const Component& child : c.components) n += CountItems(child);
  return n;
}

}  // namespace

void ReadEverything(std::span<const std::uint8_t> data) {
  // A buffer of exactly the input's size, so a read past it is caught.
  const std::vector<char> input(data.begin(), data.end());
  const std::string_view text(input.data(), input.size());

  if (auto streams = ParseStreams(text)) {
    std::size_t read = 0;
    for (const DeviceStream& d : streams->devices) {
      for (const ComponentStream& c : d.components) {
        read += c.samples.size() + c.events.size() + c.condition.size();
      }
    }
    const std::vector<Observation> flat = streams->Observations();
    Require(flat.size() == read);
    for (const Observation& o : flat) {
      Require(o.category == "SAMPLE" || o.category == "EVENT" || o.category == "CONDITION");
      // A number is never taken from an unavailable value.
      if (o.IsUnavailable()) Require(!o.Float().has_value());
      (void)o.Time();
    }
  } else {
    RequireClientError(streams.error());
  }

  if (auto devices = ParseDevices(text)) {
    std::size_t read = 0;
    for (const Device& d : devices->devices) {
      read += d.dataItems.size();
      for (const Component& c : d.components) read += CountItems(c);
    }
    Require(devices->DataItems().size() == read);
  } else {
    RequireClientError(devices.error());
  }

  RequireClientError(ParseErrorDoc(text));
}

std::vector<std::vector<std::uint8_t>> SeedCorpus(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".xml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

}  // namespace tarveloquin::protocols::mtconnect::fuzz
