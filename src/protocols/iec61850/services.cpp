#include "protocols/iec61850/services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/text.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

std::string AccessErrorText(std::int64_t code) {
  static constexpr std::string_view kNames[] = {
      "object invalidated",        "hardware fault",        "temporarily unavailable",
      "object access denied",      "object undefined",      "invalid address",
      "type unsupported",          "type inconsistent",     "object attribute inconsistent",
      "object access unsupported", "object does not exist", "object value invalid"};
  if (code >= 0 && code < static_cast<std::int64_t>(std::size(kNames)))
    return std::string(kNames[code]);
  return fmt::format("access error {}", code);
}

std::vector<std::string> SplitOn(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string JoinDollar(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '$';
    out += parts[i];
  }
  return out;
}

Bytes VariableList(std::string_view domain, const std::vector<std::string>& items) {
  Bytes list;
  for (const std::string& item : items) {
    const Bytes one = Enc(0x30, Enc(0xA0, ObjectName(domain, item)));
    list.insert(list.end(), one.begin(), one.end());
  }
  return Enc(0xA0, list);
}

// Each access result at its position: a failure's access error or the decoded value.
void PlaceResults(const std::vector<Tlv>& results, const std::vector<std::string>& refs,
                  const std::vector<std::size_t>& positions, ReadResults& out) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::size_t at = positions[i];
    if (results[i].tag == 0x80) {
      out.errors[at] = AccessError(refs[i], DecInt(results[i].value));
      continue;
    }
    auto value = DecodeData(results[i].tag, results[i].value);
    if (value) {
      out.values[at] = std::move(*value);
    } else {
      out.errors[at] = std::move(value.error());
    }
  }
}

}  // namespace

base::Result<Slot> SplitReference(std::string_view ref) {
  const std::size_t slash = ref.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == ref.size()) {
    return base::Failf("iec61850: reference {} is not LD/LN$FC$DO$DA or LD/LN.DO.DA[FC]",
                       base::Quote(ref));
  }
  Slot s{std::string(ref.substr(0, slash)), {}};
  std::string_view rest = ref.substr(slash + 1);
  if (rest.find('$') != std::string_view::npos) {
    s.item = std::string(rest);
    return s;
  }
  std::string fc;
  const std::size_t open = rest.rfind('[');
  if (open != std::string_view::npos && open > 0 && rest.ends_with(']')) {
    fc = std::string(rest.substr(open + 1, rest.size() - open - 2));
    rest = rest.substr(0, open);
  }
  const std::vector<std::string> parts = SplitOn(rest, '.');
  if (parts.size() < 2 || fc.empty()) {
    return base::Failf("iec61850: reference {} needs a functional constraint, as LD/LN.DO.DA[MX]",
                       base::Quote(ref));
  }
  s.item = parts[0] + "$" + fc + "$" + JoinDollar(parts, 1);
  return s;
}

base::Result<Slot> SplitDataSet(std::string_view ref) {
  const std::size_t slash = ref.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == ref.size())
    return base::Failf("iec61850: data set reference {} is not LD/LN$DS", base::Quote(ref));
  std::string name(ref.substr(slash + 1));
  std::replace(name.begin(), name.end(), '.', '$');
  return Slot{std::string(ref.substr(0, slash)), std::move(name)};
}

Bytes ObjectName(std::string_view domain, std::string_view name) {
  if (domain.empty()) return EncStr(0x80, name);
  return Enc(0xA1, Seq({EncStr(0x1A, domain), EncStr(0x1A, name)}));
}

Bytes GetNameListRequest(int objectClass, std::string_view domain, std::string_view continueAfter) {
  const Bytes scope =
      domain.empty() ? Bytes{0xA1, 0x02, 0x80, 0x00} : Enc(0xA1, EncStr(0x81, domain));
  Bytes body = Seq({Enc(0xA0, EncInt(0x80, objectClass)), scope});
  if (!continueAfter.empty()) {
    const Bytes after = EncStr(0x82, continueAfter);
    body.insert(body.end(), after.begin(), after.end());
  }
  return Enc(0xA1, body);
}

Bytes ReadRequest(std::string_view domain, const std::vector<std::string>& items,
                  std::string_view listName) {
  static constexpr std::uint8_t kWithResult[] = {0x80, 0x01, 0xFF};
  const Bytes spec =
      listName.empty() ? VariableList(domain, items) : Enc(0xA1, ObjectName(domain, listName));
  return Enc(0xA4, Seq({kWithResult, Enc(0xA1, spec)}));
}

Bytes WriteRequest(std::string_view domain, const std::vector<std::string>& items,
                   const std::vector<Bytes>& data) {
  Bytes values;
  for (const Bytes& d : data) values.insert(values.end(), d.begin(), d.end());
  return Enc(0xA5, Seq({VariableList(domain, items), Enc(0xA0, values)}));
}

Bytes GetNamedVariableListAttributesRequest(std::string_view domain, std::string_view listName) {
  return Enc(0xAC, ObjectName(domain, listName));
}

base::Error AccessError(std::string_view reference, std::int64_t code) {
  return base::Errorf("iec61850: {}: {}", reference, AccessErrorText(code));
}

base::Result<std::vector<Tlv>> AccessResults(const ServiceAnswer& answer, std::size_t expected) {
  if (answer.tag != 0xA4)
    return base::Failf("iec61850: unexpected answer 0x{:02X} to read", answer.tag);
  auto list = Child(answer.contents, 0xA1);
  if (!list) return base::Fail("iec61850: read answered no access results");
  std::vector<Tlv> results = DecodeAll(*list).elements;
  if (results.size() != expected) {
    return base::Failf("iec61850: asked {} variables, the IED answered {}", expected,
                       results.size());
  }
  return results;
}

base::Result<ReadResults> Read(const base::Context& ctx, Client& client,
                               const std::vector<std::string>& refs) {
  if (refs.empty()) return base::Fail("iec61850: nothing to read");
  struct Group {
    std::string domain;
    std::vector<std::string> items;
    std::vector<std::string> refs;
    std::vector<std::size_t> positions;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    auto slot = SplitReference(refs[i]);
    if (!slot) return base::Fail(std::move(slot.error()));
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& x) { return x.domain == slot->domain; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{slot->domain, {}, {}, {}});
    g->items.push_back(slot->item);
    g->refs.push_back(refs[i]);
    g->positions.push_back(i);
  }
  ReadResults out{std::vector<Data>(refs.size()),
                  std::vector<std::optional<base::Error>>(refs.size())};
  for (const Group& g : groups) {
    auto answer = client.Request(ctx, ReadRequest(g.domain, g.items));
    if (!answer) return base::Fail(std::move(answer.error()));
    auto results = AccessResults(*answer, g.items.size());
    if (!results) return base::Fail(std::move(results.error()));
    PlaceResults(*results, g.refs, g.positions, out);
  }
  return out;
}

base::Result<DataSetResults> ReadDataSet(const base::Context& ctx, Client& client,
                                         std::string_view ref) {
  auto set = SplitDataSet(ref);
  if (!set) return base::Fail(std::move(set.error()));
  std::vector<std::string> names;
  if (auto attrs =
          client.Request(ctx, GetNamedVariableListAttributesRequest(set->domain, set->item));
      attrs && attrs->tag == 0xAC) {
    if (auto list = Child(attrs->contents, 0xA1)) {
      for (const Tlv& member : DecodeAll(*list).elements) {
        auto name = Child(member.value, 0xA0);
        auto specific = name ? Child(*name, 0xA1) : std::nullopt;
        if (!specific) continue;
        const auto parts = DecodeAll(*specific).elements;
        if (parts.size() != 2) continue;
        names.push_back(std::string(parts[0].value.begin(), parts[0].value.end()) + "/" +
                        std::string(parts[1].value.begin(), parts[1].value.end()));
      }
    }
  }
  auto answer = client.Request(ctx, ReadRequest(set->domain, {}, set->item));
  if (!answer) return base::Fail(std::move(answer.error()));
  if (answer->tag != 0xA4)
    return base::Failf("iec61850: unexpected answer 0x{:02X} to read", answer->tag);
  auto list = Child(answer->contents, 0xA1);
  if (!list) return base::Fail("iec61850: read answered no access results");
  const std::vector<Tlv> results = DecodeAll(*list).elements;
  DataSetResults out;
  out.read.values.resize(results.size());
  out.read.errors.resize(results.size());
  std::vector<std::string> memberRefs;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < results.size(); ++i) {
    memberRefs.push_back(fmt::format("{} member {}", ref, i));
    positions.push_back(i);
  }
  PlaceResults(results, memberRefs, positions, out.read);
  if (names.size() == results.size()) out.names = std::move(names);
  return out;
}

base::Result<std::vector<std::optional<base::Error>>> Write(const base::Context& ctx,
                                                            Client& client,
                                                            const std::vector<std::string>& refs,
                                                            const std::vector<Bytes>& data) {
  if (refs.empty() || data.size() != refs.size())
    return base::Fail("iec61850: a write needs a value per reference");
  std::vector<std::optional<base::Error>> errors(refs.size());
  std::size_t i = 0;
  while (i < refs.size()) {
    auto first = SplitReference(refs[i]);
    if (!first) return base::Fail(std::move(first.error()));
    std::vector<std::string> items{first->item};
    std::vector<Bytes> values{data[i]};
    std::size_t end = i + 1;
    for (; end < refs.size(); ++end) {
      auto next = SplitReference(refs[end]);
      if (!next) return base::Fail(std::move(next.error()));
      if (next->domain != first->domain) break;
      items.push_back(next->item);
      values.push_back(data[end]);
    }
    auto answer = client.Request(ctx, WriteRequest(first->domain, items, values));
    if (!answer) return base::Fail(std::move(answer.error()));
    if (answer->tag != 0xA5)
      return base::Failf("iec61850: unexpected answer 0x{:02X} to write", answer->tag);
    const std::vector<Tlv> results = DecodeAll(answer->contents).elements;
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k >= results.size()) {
        // An answer short of results is no proof of a write.
        errors[i + k] = base::Errorf("iec61850: asked to write {} variables, the IED answered {}",
                                     items.size(), results.size());
      } else if (results[k].tag == 0x80) {
        errors[i + k] = AccessError(refs[i + k], DecInt(results[k].value));
      }
    }
    i = end;
  }
  return errors;
}

Bytes OperStructure(const Bytes& ctlVal, base::Time now) {
  static constexpr std::uint8_t kOrigin[] = {0xA2, 0x07, 0x85, 0x01, 0x03, 0x89, 0x02, 'T', 'Q'};
  static constexpr std::uint8_t kCtlNum[] = {0x86, 0x01, 0x00};
  static constexpr std::uint8_t kTest[] = {0x83, 0x01, 0x00};
  // Interlock check requested, synchrocheck not: a command from here never bypasses the bay's
  // interlocks.
  static constexpr std::uint8_t kCheck[] = {0x84, 0x02, 0x06, 0x40};
  return Enc(0xA2, Seq({ctlVal, kOrigin, kCtlNum, EncUTCTime(now), kTest, kCheck}));
}

base::Status Operate(const base::Context& ctx, Client& client, std::string_view control,
                     std::string_view type, const Data& value) {
  const auto refused = [&] {
    return base::Failf("iec61850: control {} is not LD/LN.DO", base::Quote(control));
  };
  const std::size_t slash = control.find('/');
  if (slash == std::string_view::npos) return refused();
  std::string rest(control.substr(slash + 1));
  std::replace(rest.begin(), rest.end(), '$', '.');
  const std::vector<std::string> parts = SplitOn(rest, '.');
  if (parts.size() != 2) return refused();
  auto ctlVal = EncodeData(type, value);
  if (!ctlVal) return base::Fail(std::move(ctlVal.error()));
  const std::string ref =
      fmt::format("{}/{}$CO${}$Oper", control.substr(0, slash), parts[0], parts[1]);
  const Bytes oper = OperStructure(
      *ctlVal, base::Time::FromSystem(std::chrono::system_clock::now(), base::Time::Zone::kUtc));
  auto errors = Write(ctx, client, {ref}, {oper});
  if (!errors) return base::Fail(std::move(errors.error()));
  if ((*errors)[0]) return base::Fail(std::move(*(*errors)[0]));
  return {};
}

base::Result<NamePage> ParseNameList(const ServiceAnswer& answer) {
  if (answer.tag != 0xA1)
    return base::Failf("iec61850: unexpected answer 0x{:02X} to getNameList", answer.tag);
  NamePage page;
  if (auto list = Child(answer.contents, 0xA0)) {
    for (const Tlv& t : DecodeAll(*list).elements)
      page.names.emplace_back(t.value.begin(), t.value.end());
  }
  auto more = Child(answer.contents, 0x81);
  page.more = more && !more->empty() && (*more)[0] != 0;
  return page;
}

base::Result<std::vector<std::string>> NameList(const base::Context& ctx, Client& client,
                                                int objectClass, std::string_view domain) {
  std::vector<std::string> names;
  // Every continue-after name sent: an IED that answers one of them again goes round in a circle.
  std::set<std::string> asked;
  for (;;) {
    const std::string after = names.empty() ? std::string() : names.back();
    if (!asked.insert(after).second)
      return base::Failf("iec61850: the IED's name list repeats after {}", base::Quote(after));
    auto answer = client.Request(ctx, GetNameListRequest(objectClass, domain, after));
    if (!answer) return base::Fail(std::move(answer.error()));
    auto page = ParseNameList(*answer);
    if (!page) return base::Fail(std::move(page.error()));
    names.insert(names.end(), page->names.begin(), page->names.end());
    if (!page->more || page->names.empty()) return names;
  }
}

base::Result<std::vector<std::string>> LogicalDevices(const base::Context& ctx, Client& client) {
  return NameList(ctx, client, 9, {});
}

base::Result<std::vector<std::string>> Variables(const base::Context& ctx, Client& client,
                                                 std::string_view device) {
  return NameList(ctx, client, 0, device);
}

base::Result<std::vector<std::string>> DataSets(const base::Context& ctx, Client& client,
                                                std::string_view device) {
  return NameList(ctx, client, 2, device);
}

base::Result<std::map<std::string, DeviceModel>> Model(const base::Context& ctx, Client& client) {
  auto devices = LogicalDevices(ctx, client);
  if (!devices) return base::Fail(std::move(devices.error()));
  std::map<std::string, DeviceModel> model;
  for (const std::string& d : *devices) {
    auto vars = Variables(ctx, client, d);
    if (!vars) return base::Fail(std::move(vars.error()));
    DeviceModel m{std::move(*vars), DataSets(ctx, client, d).value_or(std::vector<std::string>{})};
    std::sort(m.variables.begin(), m.variables.end());
    std::sort(m.dataSets.begin(), m.dataSets.end());
    model[d] = std::move(m);
  }
  return model;
}

base::Result<Identity> ParseIdentify(const ServiceAnswer& answer) {
  if (answer.tag != 0xA2) {
    return base::Failf("iec61850: the answer to Identify is service 0x{:02X}", answer.tag);
  }
  // vendorName [0], modelName [1] and revision [2], each a VisibleString, once each and in order;
  // anything else is an answer we cannot take.
  const DecodedAll fields = DecodeAll(answer.contents);
  if (fields.error) {
    return base::Fail(base::Wrapf(*fields.error, "iec61850: the answer to Identify is malformed"));
  }
  Identity out;
  std::string* const texts[] = {&out.vendor, &out.model, &out.revision};
  std::size_t next = 0;
  for (const Tlv& field : fields.elements) {
    if (next == 3 || field.tag != 0x80 + next) {
      return base::Failf(
          "iec61850: the answer to Identify is malformed: element 0x{:02X} where {} was expected",
          field.tag, next == 3 ? "its end" : fmt::format("element 0x{:02X}", 0x80 + next));
    }
    *texts[next++] = std::string(field.value.begin(), field.value.end());
  }
  if (next != 3) {
    return base::Failf(
        "iec61850: the answer to Identify is malformed: it names {} of vendor, model "
        "and revision",
        next);
  }
  return out;
}

base::Result<Identity> Identify(const base::Context& ctx, Client& client) {
  static constexpr std::uint8_t kIdentifyRequest[] = {0x82, 0x00};
  auto answer = client.Request(ctx, kIdentifyRequest);
  if (!answer) return base::Fail(std::move(answer.error()));
  return ParseIdentify(*answer);
}

}  // namespace tarveloquin::protocols::iec61850
