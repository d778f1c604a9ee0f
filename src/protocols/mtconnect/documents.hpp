// The documents an MTConnect agent answers with, as this client reads them: the streams document of
// "current" and "sample", the devices document of "probe" and the error document. Elements and
// attributes are matched by their local names whatever namespace prefix the agent uses; everything
// not named here is ignored. No DTD is read and no entity beyond XML's own is expanded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::mtconnect {

// The "Header" of every document. Of its figures this system uses only nextSequence.
struct Header {
  std::string creationTime;
  std::string sender;
  std::int64_t instanceId = 0;
  std::string version;
  std::int64_t bufferSize = 0;
  std::int64_t nextSequence = 0;
  std::int64_t firstSequence = 0;
  std::int64_t lastSequence = 0;
  std::string deviceModelChangeTime;
};

// One "Entry" of a data set or table observation.
struct Entry {
  std::string key;
  bool removed = false;
  std::string value;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// One observation: a child element of a component stream's "Samples", "Events" or "Condition".
struct Observation {
  std::string dataItemId;
  std::string name;
  std::int64_t sequence = 0;
  std::string timestamp;  // RFC 3339 as the agent wrote it
  std::string subType;
  std::string compositionId;
  std::string conditionType;  // a condition's data item type (attribute "type")
  std::string nativeCode;
  std::string qualifier;
  std::vector<Entry> entries;
  std::string value;  // the element's own text
  // Set when the document is flattened (StreamsDoc::Observations); `type` is the element's local
  // name from the start (Position, Execution, Normal, Fault …).
  std::string type;
  std::string category;  // "SAMPLE", "EVENT" or "CONDITION"
  std::string component;
  std::string componentId;
  std::string device;  // the device stream's name, or its uuid when the name is empty

  // The text without surrounding white space is exactly "UNAVAILABLE".
  bool IsUnavailable() const;
  // The text without surrounding white space read completely as a 64-bit float (the forms of
  // routing::ParseNumber, NaN and infinities included); nothing when unavailable or not a number.
  std::optional<double> Float() const;
  // The timestamp as RFC 3339 with optional fraction and a zone.
  base::Result<base::Time> Time() const;

  friend bool operator==(const Observation&, const Observation&) = default;
};

struct ComponentStream {
  std::string component;  // the component's kind: Linear, Controller …
  std::string name;
  std::string componentId;
  std::string nativeName;
  std::vector<Observation> samples;
  std::vector<Observation> events;
  std::vector<Observation> condition;
};

struct DeviceStream {
  std::string name;
  std::string uuid;
  std::vector<ComponentStream> components;
};

// The answer to "current" and "sample" (root "MTConnectStreams").
struct StreamsDoc {
  Header header;
  std::vector<DeviceStream> devices;

  // Every observation, device by device and component by component: first the samples, then the
  // events, then the conditions, each in document order (not sorted by sequence), with category,
  // component and device filled in. The second form moves them out of the document.
  std::vector<Observation> Observations() const&;
  std::vector<Observation> Observations() &&;
};

struct DataItem {
  std::string id;
  std::string name;
  std::string type;
  std::string subType;
  std::string category;
  std::string units;
  std::string nativeUnits;
  bool discrete = false;
  std::string representation;
  // Set when the document is flattened (DevicesDoc::DataItems).
  std::string component;  // the kind of the component that declares it; "Device" for the device
  std::string componentId;
  std::string device;  // the device's name, or its uuid when the name is empty

  friend bool operator==(const DataItem&, const DataItem&) = default;
};

// A component of a device: its kind is its element name (Axes, Linear, Controller …).
struct Component {
  std::string kind;
  std::string id;
  std::string name;
  std::string uuid;
  std::vector<DataItem> dataItems;
  std::vector<Component> components;
};

struct Device {
  std::string id;
  std::string name;
  std::string uuid;
  std::vector<DataItem> dataItems;
  std::vector<Component> components;
};

// The answer to "probe" (root "MTConnectDevices").
struct DevicesDoc {
  Header header;
  std::vector<Device> devices;

  // Every data item, device by device, depth first: a device's own items, then each component's
  // own items before those of its children.
  std::vector<DataItem> DataItems() const;
};

// One "Error" of an error document.
struct AgentError {
  std::string code;   // attribute errorCode
  std::string value;  // its text
};

// The agent's refusal (root "MTConnectError"), also when it comes with status 200.
struct ErrorDoc {
  Header header;
  std::vector<AgentError> errors;

  // "mtconnect: agent error: CODE: text; CODE: text", or the sentence for a document without
  // errors.
  base::Error Err() const;
};

// Where the body holds an error document, the agent refused; readers test for it first.
bool HoldsErrorDoc(std::string_view body);

// The most a streams or devices document may hold: a parsed document costs many times its text, and
// no agent of a plant answers with more (a sample request asks for at most 500 observations; a
// current of a large agent holds some thousands). Larger documents are refused before parsing,
// documents with more observations before they are read into records.
inline constexpr std::size_t kMaxDocument = std::size_t{16} << 20;
inline constexpr std::size_t kMaxObservations = 100000;

// A document that holds "<MTConnectError" anywhere gives that error document's error.
base::Result<StreamsDoc> ParseStreams(std::string_view body);
base::Result<DevicesDoc> ParseDevices(std::string_view body);
// The error an error document describes, or why it could not be read.
base::Error ParseErrorDoc(std::string_view body);

}  // namespace tarveloquin::protocols::mtconnect
