#include "protocols/canopen/errors.hpp"

#include <fmt/format.h>

namespace tarveloquin::protocols::canopen {

base::Error NoFrameError() {
  return base::Error::Wrap("canopen: no frame arrived in time",
                           base::Error("no frame arrived in time", &base::kTimeout), &kNoFrame);
}

base::Error PortClosedError() {
  return base::Error("canopen: port closed", &base::kLostConnection);
}

base::Error MasterClosedError() {
  return base::Error("canopen: master closed", &base::kLostConnection);
}

base::Error AbortError(const Abort& abort) {
  return base::Error(fmt::format("canopen: node refused 0x{:04X}/{}: {}", abort.index,
                                 abort.subindex, AbortText(abort.code)),
                     &kAborted);
}

base::Error NoAnswerError(int node) {
  return base::Error::Wrap(fmt::format("canopen: node {} did not answer the SDO request", node),
                           base::Error("no SDO answer in time", &base::kTimeout), &kNoAnswer);
}

}  // namespace tarveloquin::protocols::canopen
