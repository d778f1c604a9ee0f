// The check of a project document as it was written, before reading it into a project dropped
// what the project record cannot hold. Reading ignores keys it does not know and reads a record
// without "enabled" as switched off, so a design with a misspelt key or a forgotten switch runs
// less than it says, without a word; this check says so, in the words of the design check:
//   - a key that no reader takes (a misspelt "tagz", "id" where a tag has "tagId"): a warning on
//     that key, since the run ignores it;
//   - a device, tag, destination, route, alarm or converter without "enabled": a warning, since
//     the run leaves it off;
//   - a format version newer than this program's: an error, as an import refuses it.
// Like Validate it is pure and never fails.
#pragma once

#include <vector>

#include "adapter/records.hpp"
#include "base/json_fwd.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::validation {

// The findings of the document, in document order: the project's own keys first, then each list
// in the order the project record has them.
std::vector<adapter::Issue> CheckDocument(const base::Json& document);

// Puts CheckDocument's findings before the report's own and counts them into errors, warnings and
// ok, as the callers that read a design file from disk (validate, run) report it.
void AddDocumentFindings(Report& report, const base::Json& document);

}  // namespace tarveloquin::validation
