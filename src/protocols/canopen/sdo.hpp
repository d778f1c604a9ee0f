// The SDO messages of the client: the 8-byte requests it sends and the checks of the server's
// answers. Pure functions, no bus.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "protocols/canopen/bus.hpp"
#include "protocols/canopen/errors.hpp"

namespace tarveloquin::protocols::canopen::sdo {

using Request = std::array<std::uint8_t, 8>;

Request UploadInitiate(std::uint16_t index, std::uint8_t subindex);
Request UploadSegment(std::uint8_t toggle);
// 1-4 bytes of data.
Request DownloadExpedited(std::uint16_t index, std::uint8_t subindex,
                          std::span<const std::uint8_t> data);
Request DownloadInitiate(std::uint16_t index, std::uint8_t subindex, std::uint32_t size);
// At most 7 bytes of data.
Request DownloadSegment(std::uint8_t toggle, std::span<const std::uint8_t> data, bool last);

// An answer that names an object (an initiate answer or an abort) whose object is not `index`
// and `subindex`: a stray answer of an earlier request, to be passed over.
bool NamesAnotherObject(std::span<const std::uint8_t> answer, std::uint16_t index,
                        std::uint8_t subindex);

// The checks every answer passes first: at least 8 bytes ("canopen: short SDO response"), and
// not an abort (AbortError).
base::Status CheckAnswer(std::span<const std::uint8_t> answer);

struct UploadStart {
  bool expedited = false;
  Bytes data;                         // the expedited data
  std::optional<std::uint32_t> size;  // the size a segmented upload announced
};
// The answer to an upload initiate request.
base::Result<UploadStart> ParseUploadInitiate(std::span<const std::uint8_t> answer);

struct UploadPiece {
  std::span<const std::uint8_t> data;  // within the answer
  bool last = false;
};
// The answer to an upload segment request with `toggle`.
base::Result<UploadPiece> ParseUploadSegment(std::span<const std::uint8_t> answer,
                                             std::uint8_t toggle);

// The answer to a download initiate (or expedited) request.
base::Status CheckDownloadInitiate(std::span<const std::uint8_t> answer);
// The answer to a download segment with `toggle`.
base::Status CheckDownloadSegment(std::span<const std::uint8_t> answer, std::uint8_t toggle);

}  // namespace tarveloquin::protocols::canopen::sdo
