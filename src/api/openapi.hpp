// The management API's description for machines: one operation record per documented route,
// written as an OpenAPI 3.0.3 document (GET /api/openapi.json).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarveloquin::api {

// One documented operation.
struct OperationRecord {
  std::string_view method;   // "get", "post", "put", "delete"
  std::string_view path;     // the route's path pattern
  std::string_view tag;      // the group the UI's API view shows it under
  std::string_view summary;  // one line
  std::string_view role;     // the minimum role; "-" for routes open to every caller
};

// Every documented operation in the order of the route table.
const std::vector<OperationRecord>& OperationRecords();

// The document for the program's version: two-space indentation, members in ascending order of
// key, <, > and & escaped, no line feed after the closing brace.
std::string OpenApiDocument(std::string_view version);

}  // namespace tarveloquin::api
