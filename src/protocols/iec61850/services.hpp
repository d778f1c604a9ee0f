// The MMS services of the IEC 61850 client: reads grouped per logical device, data set reads,
// writes in runs of one logical device, direct-operate controls and name lists. Each request is
// one exchange of the Client; an operation of several requests takes the lock once per request.
// Object references map onto MMS names: the logical device is the domain, the rest the item
// name LN$FC$DO$DA.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/iec61850/client.hpp"
#include "protocols/iec61850/data.hpp"

namespace tarveloquin::protocols::iec61850 {

struct Slot {
  std::string domain;
  std::string item;
};

// "LD/LN$FC$DO$DA" or "LD/LN.DO.DA[FC]" as domain and item.
base::Result<Slot> SplitReference(std::string_view ref);
// "LD/LN.DS" or "LD/LN$DS" as domain and list name.
base::Result<Slot> SplitDataSet(std::string_view ref);

Bytes ObjectName(std::string_view domain, std::string_view name);
Bytes GetNameListRequest(int objectClass, std::string_view domain, std::string_view continueAfter);
Bytes ReadRequest(std::string_view domain, const std::vector<std::string>& items,
                  std::string_view listName = {});
Bytes WriteRequest(std::string_view domain, const std::vector<std::string>& items,
                   const std::vector<Bytes>& data);
Bytes GetNamedVariableListAttributesRequest(std::string_view domain, std::string_view listName);

// The sentence of an MMS data access error of one reference: "iec61850: <ref>: <text>".
base::Error AccessError(std::string_view reference, std::int64_t code);

// What a read answered, by position: a value or an error at each.
struct ReadResults {
  std::vector<Data> values;
  std::vector<std::optional<base::Error>> errors;
};
// The access results of a read answer, `expected` of them.
base::Result<std::vector<Tlv>> AccessResults(const ServiceAnswer& answer, std::size_t expected);

base::Result<ReadResults> Read(const base::Context& ctx, Client& client,
                               const std::vector<std::string>& refs);
struct DataSetResults {
  std::vector<std::string> names;  // empty unless one per value
  ReadResults read;
};
base::Result<DataSetResults> ReadDataSet(const base::Context& ctx, Client& client,
                                         std::string_view ref);
// Per-reference errors by position; an empty position was written.
base::Result<std::vector<std::optional<base::Error>>> Write(const base::Context& ctx,
                                                            Client& client,
                                                            const std::vector<std::string>& refs,
                                                            const std::vector<Bytes>& data);
// A direct control with normal security of "LD/LN.DO" with the value written as `type`.
base::Status Operate(const base::Context& ctx, Client& client, std::string_view control,
                     std::string_view type, const Data& value);
// The Oper structure's element of a control value (the time given).
Bytes OperStructure(const Bytes& ctlVal, base::Time now);

// Every name of an object class (0 variables, 2 lists, 9 domains) in a domain (none for 9).
base::Result<std::vector<std::string>> NameList(const base::Context& ctx, Client& client,
                                                int objectClass, std::string_view domain);
// The names a getNameList answer brings and whether more follow.
struct NamePage {
  std::vector<std::string> names;
  bool more = false;
};
base::Result<NamePage> ParseNameList(const ServiceAnswer& answer);

base::Result<std::vector<std::string>> LogicalDevices(const base::Context& ctx, Client& client);
base::Result<std::vector<std::string>> Variables(const base::Context& ctx, Client& client,
                                                 std::string_view device);
base::Result<std::vector<std::string>> DataSets(const base::Context& ctx, Client& client,
                                                std::string_view device);
struct DeviceModel {
  std::vector<std::string> variables;
  std::vector<std::string> dataSets;
};
base::Result<std::map<std::string, DeviceModel>> Model(const base::Context& ctx, Client& client);

// What an Identify answers: the server's vendor, model and revision.
struct Identity {
  std::string vendor;
  std::string model;
  std::string revision;
};
// The Identify request, which every server answers without naming an object of its model.
base::Result<Identity> Identify(const base::Context& ctx, Client& client);
base::Result<Identity> ParseIdentify(const ServiceAnswer& answer);

}  // namespace tarveloquin::protocols::iec61850
