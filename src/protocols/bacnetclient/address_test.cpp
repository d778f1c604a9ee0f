#include "protocols/bacnetclient/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::bacnetclient {
namespace {

using bacnet::ObjectType;
using bacnet::PropertyID;

TEST(BacnetClientAddress, ParseRef) {
  struct Case {
    std::string text;
    std::string want;  // the reference printed, or the error
  } cases[] = {
      {"analog-input:1", "analog-input:1 present-value"},
      {"ai:1.pv", "analog-input:1 present-value"},
      {"ai:1.", "analog-input:1 present-value"},
      {"AV:3.present-value", "analog-value:3 present-value"},
      {"device:1234.object-name", "device:1234 object-name"},
      {"2:7.85", "analog-value:7 present-value"},
      {"bv:0.status-flags", "binary-value:0 status-flags"},
      {" mv : 4 . Name ", "multi-state-value:4 object-name"},
      {"ai:1.4294967295", "analog-input:1 property-4294967295"},
      {"", "empty BACnet address"},
      {"  \t", "empty BACnet address"},
      {"1.5:3", R"(1.5:3: bacnet: "1.5" is not a known object type)"},
      {"analog-value:3.priority-array[8]",
       R"(analog-value:3.priority-array[8]: bacnet: "priority-array[8]" is not a known property)"},
      {"ai", R"(ai: bacnet: object "ai" must be "type:instance", e.g. "analog-input:1")"},
      {" ai:4194304", R"( ai:4194304: bacnet: object instance "4194304" must be 0-4194303)"},
      {"ai:1.4294967296", R"(ai:1.4294967296: bacnet: "4294967296" is not a known property)"},
      {"pump:1", R"(pump:1: bacnet: "pump" is not a known object type)"},
  };
  for (const Case& c : cases) {
    auto r = ParseRef(c.text);
    EXPECT_EQ(r ? r->String() : r.error().Message(), c.want) << c.text;
    if (r) {
      EXPECT_FALSE(r->arrayIndex) << c.text;
    }
  }
}

TEST(BacnetClientAddress, PrintedReference) {
  PropertyRef ref{.object = {.type = ObjectType::kAnalogValue, .instance = 3},
                  .property = PropertyID::kPriorityArray};
  EXPECT_EQ(ref.String(), "analog-value:3 priority-array");
  ref.arrayIndex = 8;
  EXPECT_EQ(ref.String(), "analog-value:3 priority-array[8]");
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
