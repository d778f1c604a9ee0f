#include "protocols/mtconnect/documents.hpp"

#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>
#include <type_traits>

#include "base/text.hpp"
#include "routing/steps.hpp"

namespace tarveloquin::protocols::mtconnect {
namespace {

constexpr std::string_view kErrorRoot = "<MTConnectError";

// The name without its namespace prefix: "m:Samples" is "Samples".
std::string_view LocalName(const char* qualified) {
  std::string_view name(qualified);
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name.remove_prefix(colon + 1);
  }
  return name;
}

bool Named(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && LocalName(node.name()) == local;
}

// The first child element of that local name; an empty node when there is none.
pugi::xml_node Child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (Named(c, local)) return c;
  }
  return {};
}

template <typename Fn>
void EachElement(const pugi::xml_node& node, Fn&& fn) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) fn(c);
  }
}

template <typename Fn>
void EachNamed(const pugi::xml_node& node, std::string_view local, Fn&& fn) {
  EachElement(node, [&](const pugi::xml_node& c) {
    if (LocalName(c.name()) == local) fn(c);
  });
}

// The element's own character data (text and CDATA directly inside it, not its children's).
std::string OwnText(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Reads attributes by local name into a record; the first attribute that does not read is kept
// and makes the whole document unreadable.
class Attrs {
 public:
  Attrs(const pugi::xml_node& node, std::optional<base::Error>& failure)
      : node_(node), failure_(failure) {}

  std::string Text(std::string_view local) const {
    pugi::xml_attribute a = Find(local);
    return a ? std::string(a.value()) : std::string();
  }

  // A signed decimal 64-bit integer; absent or empty is 0.
  std::int64_t Int(std::string_view local) const {
    pugi::xml_attribute a = Find(local);
    return a ? IntOf(a) : 0;
  }
  std::int64_t IntOf(const pugi::xml_attribute& a) const {
    std::string_view text = base::TrimSpace(a.value());
    if (text.empty()) return 0;
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // One sign at most: "+-5" is no more an integer than "++5".
    const bool signAfterPlus = text.front() == '+' && !digits.empty() && digits.front() == '-';
    if (digits.empty() || digits.front() == '+' || signAfterPlus || ec != std::errc() ||
        end != digits.data() + digits.size()) {
      Failed(fmt::format("attribute {} of <{}>: {} is not a decimal integer", LocalName(a.name()),
                         LocalName(node_.name()), base::Quote(a.value())));
      return 0;
    }
    return v;
  }

  // true/false in the usual spellings, 1 and 0 included; absent or empty is false.
  bool Bool(std::string_view local) const {
    pugi::xml_attribute a = Find(local);
    if (!a) return false;
    std::string_view text = base::TrimSpace(a.value());
    if (text.empty()) return false;
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
      if (text == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
      if (text == f) return false;
    }
    Failed(fmt::format("attribute {} of <{}>: {} is not a boolean", local, LocalName(node_.name()),
                       base::Quote(a.value())));
    return false;
  }

 private:
  pugi::xml_attribute Find(std::string_view local) const {
    for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
      if (LocalName(a.name()) == local) return a;
    }
    return {};
  }
  void Failed(std::string why) const {
    if (!failure_) failure_ = base::Error(std::move(why));
  }

  const pugi::xml_node& node_;
  std::optional<base::Error>& failure_;
};

Header ReadHeader(const pugi::xml_node& root, std::optional<base::Error>& failure) {
  Header h;
  pugi::xml_node node = Child(root, "Header");
  if (!node) return h;
  Attrs a(node, failure);
  h.creationTime = a.Text("creationTime");
  h.sender = a.Text("sender");
  h.instanceId = a.Int("instanceId");
  h.version = a.Text("version");
  h.bufferSize = a.Int("bufferSize");
  h.nextSequence = a.Int("nextSequence");
  h.firstSequence = a.Int("firstSequence");
  h.lastSequence = a.Int("lastSequence");
  h.deviceModelChangeTime = a.Text("deviceModelChangeTime");
  return h;
}

// Observations are most of a streams document: their attributes are read in one pass, each name
// stripped of its prefix once (a name given twice with two prefixes: the last one counts).
Observation ReadObservation(const pugi::xml_node& node, std::optional<base::Error>& failure) {
  Observation o;
  o.type = std::string(LocalName(node.name()));
  const Attrs whole(node, failure);
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = LocalName(a.name());
    switch (name.empty() ? '\0' : name.front()) {
      case 'd':
        if (name == "dataItemId") o.dataItemId = a.value();
        break;
      case 'n':
        if (name == "name") {
          o.name = a.value();
        } else if (name == "nativeCode") {
          o.nativeCode = a.value();
        }
        break;
      case 's':
        if (name == "sequence") {
          o.sequence = whole.IntOf(a);
        } else if (name == "subType") {
          o.subType = a.value();
        }
        break;
      case 't':
        if (name == "timestamp") {
          o.timestamp = a.value();
        } else if (name == "type") {
          o.conditionType = a.value();
        }
        break;
      case 'c':
        if (name == "compositionId") o.compositionId = a.value();
        break;
      case 'q':
        if (name == "qualifier") o.qualifier = a.value();
        break;
      default:
        break;
    }
  }
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        o.value += c.value();
        break;
      case pugi::node_element:
        if (LocalName(c.name()) == "Entry") {
          const Attrs ea(c, failure);
          o.entries.push_back(
              {.key = ea.Text("key"), .removed = ea.Bool("removed"), .value = OwnText(c)});
        }
        break;
      default:
        break;
    }
  }
  return o;
}

std::vector<Observation> ReadContainer(const pugi::xml_node& stream, std::string_view local,
                                       std::optional<base::Error>& failure) {
  std::vector<Observation> out;
  std::size_t count = 0;
  EachNamed(stream, local, [&](const pugi::xml_node& container) {
    EachElement(container, [&](const pugi::xml_node&) { ++count; });
  });
  out.reserve(count);
  EachNamed(stream, local, [&](const pugi::xml_node& container) {
    EachElement(container,
                [&](const pugi::xml_node& o) { out.push_back(ReadObservation(o, failure)); });
  });
  return out;
}

DataItem ReadDataItem(const pugi::xml_node& node, std::optional<base::Error>& failure) {
  Attrs a(node, failure);
  return {.id = a.Text("id"),
          .name = a.Text("name"),
          .type = a.Text("type"),
          .subType = a.Text("subType"),
          .category = a.Text("category"),
          .units = a.Text("units"),
          .nativeUnits = a.Text("nativeUnits"),
          .discrete = a.Bool("discrete"),
          .representation = a.Text("representation")};
}

std::vector<DataItem> ReadDataItems(const pugi::xml_node& owner,
                                    std::optional<base::Error>& failure) {
  std::vector<DataItem> out;
  EachNamed(owner, "DataItems", [&](const pugi::xml_node& list) {
    EachNamed(list, "DataItem",
              [&](const pugi::xml_node& d) { out.push_back(ReadDataItem(d, failure)); });
  });
  return out;
}

// Components nest; every child element of "Components" is one, whatever its name. Real devices
// nest a handful of levels: the limit keeps a hostile document from exhausting the stack.
constexpr int kMaxComponentDepth = 64;

std::vector<Component> ReadComponents(const pugi::xml_node& owner, int depth,
                                      std::optional<base::Error>& failure) {
  std::vector<Component> out;
  EachNamed(owner, "Components", [&](const pugi::xml_node& list) {
    if (depth >= kMaxComponentDepth) {
      if (!failure) {
        failure = base::Errorf("components nested deeper than {} levels", kMaxComponentDepth);
      }
      return;
    }
    EachElement(list, [&](const pugi::xml_node& c) {
      Attrs a(c, failure);
      out.push_back({.kind = std::string(LocalName(c.name())),
                     .id = a.Text("id"),
                     .name = a.Text("name"),
                     .uuid = a.Text("uuid"),
                     .dataItems = ReadDataItems(c, failure),
                     .components = ReadComponents(c, depth + 1, failure)});
    });
  });
  return out;
}

// Loads `body` and checks its root element; the error is the parser's or the root's.
base::Result<pugi::xml_node> Load(pugi::xml_document& doc, std::string_view body,
                                  std::string_view root) {
  // Neither a DOCTYPE nor processing instructions are kept, and no entity beyond XML's own is
  // expanded (the parser has no DTD support at all).
  pugi::xml_parse_result r =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  if (!r) {
    return base::Failf("{} at offset {}", r.description(), static_cast<std::int64_t>(r.offset));
  }
  pugi::xml_node top = doc.document_element();
  if (!Named(top, root)) {
    return base::Failf("expected element <{}> but have <{}>", root,
                       top ? LocalName(top.name()) : std::string_view());
  }
  return top;
}

// Refuses a document too large to parse; the caller wraps the error.
base::Status CheckSize(std::string_view body) {
  if (body.size() <= kMaxDocument) return {};
  return base::Failf("the document of {} bytes is larger than {} MiB", body.size(),
                     kMaxDocument >> 20);
}

// The observations of a streams document, counted on the parsed tree before any is read.
std::size_t CountObservations(const pugi::xml_node& root) {
  std::size_t count = 0;
  EachNamed(root, "Streams", [&](const pugi::xml_node& streams) {
    EachNamed(streams, "DeviceStream", [&](const pugi::xml_node& ds) {
      EachNamed(ds, "ComponentStream", [&](const pugi::xml_node& cs) {
        EachElement(cs, [&](const pugi::xml_node& container) {
          const std::string_view name = LocalName(container.name());
          if (name != "Samples" && name != "Events" && name != "Condition") return;
          EachElement(container, [&](const pugi::xml_node&) { ++count; });
        });
      });
    });
  });
  return count;
}

std::string DeviceName(const std::string& name, const std::string& uuid) {
  return name.empty() ? uuid : name;
}

void FlattenComponent(const Component& c, const std::string& device, std::vector<DataItem>& out) {
  for (const DataItem& d : c.dataItems) {
    DataItem item = d;
    item.component = c.kind;
    item.componentId = c.id;
    item.device = device;
    out.push_back(std::move(item));
  }
  for (const Component& child : c.components) FlattenComponent(child, device, out);
}

}  // namespace

bool Observation::IsUnavailable() const { return base::TrimSpace(value) == "UNAVAILABLE"; }

std::optional<double> Observation::Float() const {
  if (IsUnavailable()) return std::nullopt;
  return routing::ParseNumber(value);
}

base::Result<base::Time> Observation::Time() const { return base::ParseRfc3339(timestamp); }

// The flattening of both forms: `Doc` is the document, const or about to be given up.
template <typename Doc>
std::vector<Observation> Flatten(Doc& doc) {
  constexpr bool kMove = !std::is_const_v<Doc>;
  std::size_t total = 0;
  for (const DeviceStream& d : doc.devices) {
    for (const ComponentStream& c : d.components) {
      total += c.samples.size() + c.events.size() + c.condition.size();
    }
  }
  std::vector<Observation> out;
  out.reserve(total);
  for (auto& d : doc.devices) {
    const std::string device = DeviceName(d.name, d.uuid);
    for (auto& c : d.components) {
      auto add = [&](auto& list, std::string_view category) {
        for (auto& o : list) {
          if constexpr (kMove) {
            out.push_back(std::move(o));
          } else {
            out.push_back(o);
          }
          Observation& flat = out.back();
          flat.category = std::string(category);
          flat.component = c.component;
          flat.componentId = c.componentId;
          flat.device = device;
        }
      };
      add(c.samples, "SAMPLE");
      add(c.events, "EVENT");
      add(c.condition, "CONDITION");
    }
  }
  return out;
}

std::vector<Observation> StreamsDoc::Observations() const& { return Flatten(*this); }

std::vector<Observation> StreamsDoc::Observations() && { return Flatten(*this); }

std::vector<DataItem> DevicesDoc::DataItems() const {
  std::vector<DataItem> out;
  for (const Device& d : devices) {
    const std::string device = DeviceName(d.name, d.uuid);
    FlattenComponent({.kind = "Device", .id = d.id, .dataItems = d.dataItems}, device, out);
    for (const Component& c : d.components) FlattenComponent(c, device, out);
  }
  return out;
}

base::Error ErrorDoc::Err() const {
  if (errors.empty()) {
    return base::Error("mtconnect: agent returned an error document with no details");
  }
  std::string joined;
  for (const AgentError& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += e.code;
    joined += ": ";
    joined += base::TrimSpace(e.value);
  }
  return base::Error("mtconnect: agent error: " + joined);
}

bool HoldsErrorDoc(std::string_view body) {
  return body.find(kErrorRoot) != std::string_view::npos;
}

base::Error ParseErrorDoc(std::string_view body) {
  pugi::xml_document doc;
  auto root = Load(doc, body, "MTConnectError");
  std::optional<base::Error> failure;
  ErrorDoc parsed;
  if (root) {
    parsed.header = ReadHeader(*root, failure);
    EachNamed(*root, "Errors", [&](const pugi::xml_node& list) {
      EachNamed(list, "Error", [&](const pugi::xml_node& e) {
        parsed.errors.push_back({.code = Attrs(e, failure).Text("errorCode"), .value = OwnText(e)});
      });
    });
  } else {
    failure = std::move(root.error());
  }
  if (failure) {
    return base::Wrapf(std::move(*failure),
                       "mtconnect: agent returned an error document that could not be parsed");
  }
  return parsed.Err();
}

base::Result<StreamsDoc> ParseStreams(std::string_view body) {
  if (auto st = CheckSize(body); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "mtconnect: parsing streams document"));
  }
  if (HoldsErrorDoc(body)) return base::Fail(ParseErrorDoc(body));
  pugi::xml_document doc;
  auto root = Load(doc, body, "MTConnectStreams");
  if (!root)
    return base::Fail(base::Wrapf(std::move(root.error()), "mtconnect: parsing streams document"));
  if (std::size_t n = CountObservations(*root); n > kMaxObservations) {
    return base::Failf(
        "mtconnect: parsing streams document: {} observations, more than the {} a "
        "document may hold",
        n, kMaxObservations);
  }
  std::optional<base::Error> failure;
  StreamsDoc out;
  out.header = ReadHeader(*root, failure);
  EachNamed(*root, "Streams", [&](const pugi::xml_node& streams) {
    EachNamed(streams, "DeviceStream", [&](const pugi::xml_node& ds) {
      Attrs a(ds, failure);
      DeviceStream device{.name = a.Text("name"), .uuid = a.Text("uuid")};
      EachNamed(ds, "ComponentStream", [&](const pugi::xml_node& cs) {
        Attrs ca(cs, failure);
        device.components.push_back({.component = ca.Text("component"),
                                     .name = ca.Text("name"),
                                     .componentId = ca.Text("componentId"),
                                     .nativeName = ca.Text("nativeName"),
                                     .samples = ReadContainer(cs, "Samples", failure),
                                     .events = ReadContainer(cs, "Events", failure),
                                     .condition = ReadContainer(cs, "Condition", failure)});
      });
      out.devices.push_back(std::move(device));
    });
  });
  if (failure)
    return base::Fail(base::Wrapf(std::move(*failure), "mtconnect: parsing streams document"));
  return out;
}

base::Result<DevicesDoc> ParseDevices(std::string_view body) {
  if (auto st = CheckSize(body); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "mtconnect: parsing devices document"));
  }
  if (HoldsErrorDoc(body)) return base::Fail(ParseErrorDoc(body));
  pugi::xml_document doc;
  auto root = Load(doc, body, "MTConnectDevices");
  if (!root)
    return base::Fail(base::Wrapf(std::move(root.error()), "mtconnect: parsing devices document"));
  std::optional<base::Error> failure;
  DevicesDoc out;
  out.header = ReadHeader(*root, failure);
  EachNamed(*root, "Devices", [&](const pugi::xml_node& list) {
    EachNamed(list, "Device", [&](const pugi::xml_node& d) {
      Attrs a(d, failure);
      out.devices.push_back({.id = a.Text("id"),
                             .name = a.Text("name"),
                             .uuid = a.Text("uuid"),
                             .dataItems = ReadDataItems(d, failure),
                             .components = ReadComponents(d, 0, failure)});
    });
  });
  if (failure)
    return base::Fail(base::Wrapf(std::move(*failure), "mtconnect: parsing devices document"));
  return out;
}

}  // namespace tarveloquin::protocols::mtconnect
