#include "protocols/opcuaclient/reads.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "protocols/opcuaclient/values.hpp"
#include "protocols/uastack/client.hpp"
#include "protocols/uastack/status.hpp"
#include "sources/answered.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::opcuaclient {

bool IsFault(const base::Error& err, std::uint32_t code) {
  // The stack names the code of a fault at the end of its text: "... (0x80100000)".
  return base::Is(err, ua::kServerStatus) &&
         err.Message().find(fmt::format("(0x{:08X})", code)) != std::string::npos;
}

base::Result<tags::AnyValue> ValueOf(const ua::DataValue& read) {
  if (std::uint32_t status = read.status.value_or(0); status != 0) {
    return base::Fail(StatusText(status));
  }
  if (!read.value) return base::Fail("the value is empty");
  return Convert(read.value);
}

base::Error NoResult() {
  return base::Error("the server answered with no result", &sources::kUnreadAnswer);
}

base::Result<std::vector<base::Result<tags::AnyValue>>> ReadInParts(
    std::span<const ua::NodeId* const> nodes, const PartLimits& limits, const ReadCall& read,
    const std::function<bool()>& linkUp) {
  std::vector<base::Result<tags::AnyValue>> out;
  out.reserve(nodes.size());
  std::vector<ua::ReadValueId> ids;
  std::size_t refused = 0;  // the size whose refusal taught a smaller one this call
  // The sizes between the largest answered and the smallest refused this call are tried, halving
  // the gap, so that the size learnt is the server's own and not the half of a refused one.
  std::size_t tooMany = 0;
  std::size_t fits = 0;
  auto logLearnt = [&] {
    if (refused == 0) return;
    diag::Logf(limits.logf, "warning",
               "{}: the server refused a Read of {} nodes as too many; reading {} at a time, and "
               "more again after {}",
               limits.prefix, refused, limits.learnt->Learnt(),
               base::FormatDuration(sources::kSizeAgainAfter));
    refused = 0;
  };
  while (out.size() < nodes.size()) {
    std::size_t size = std::min(std::max<std::size_t>(limits.stated, 1), limits.learnt->Size());
    if (tooMany > 0) {
      // A size refused this call is not asked again, even should the size learnt grow back
      // meanwhile: every refusal makes the next request smaller, so the call ends.
      size = std::min(size, tooMany - 1);
      if (fits > 0 && tooMany - fits > 1) size = fits + (tooMany - fits) / 2;
    }
    const std::size_t count = std::min(size, nodes.size() - out.size());
    ids.clear();
    for (std::size_t i = out.size(); i < out.size() + count; ++i) {
      ids.push_back(ua::ReadValueId{*nodes[i], ua::attr::kValue, "", {}});
    }
    auto got = read(ids);
    if (!got && count > 1 && IsFault(got.error(), ua::status::kBadTooManyOperations)) {
      if (tooMany == 0 || count < tooMany) tooMany = count;
      // A size tried between one answered and one refused teaches nothing smaller.
      if (fits > 0 && count > fits) continue;
      fits = 0;
      if (limits.learnt->Refused(count)) refused = count;
      continue;
    }
    if (got && got->size() != count && count > 1) {
      logLearnt();
      return base::Fail(
          base::Errorf("the server answered {} results for {} nodes", got->size(), count)
              .WithKind(sources::kManyFailed));
    }
    if (!got) {
      logLearnt();
      if (base::IsTimeout(got.error())) return base::Fail(std::move(got.error()));
      if (linkUp()) return base::Fail(std::move(got.error()).WithKind(sources::kManyFailed));
      while (out.size() < nodes.size()) out.push_back(base::Fail(got.error()));
      return out;
    }
    limits.learnt->Answered(count);
    fits = std::max(fits, count);
    if (got->empty()) {
      out.push_back(base::Fail(NoResult()));
    } else if (count == 1) {
      out.push_back(ValueOf(got->front()));
    } else {
      for (const ua::DataValue& value : *got) out.push_back(ValueOf(value));
    }
  }
  logLearnt();
  return out;
}

}  // namespace tarveloquin::protocols::opcuaclient
