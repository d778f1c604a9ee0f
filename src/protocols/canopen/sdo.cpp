#include "protocols/canopen/sdo.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarveloquin::protocols::canopen::sdo {
namespace {

std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

Request WithObject(std::uint8_t command, std::uint16_t index, std::uint8_t subindex) {
  return {command,
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          subindex,
          0,
          0,
          0,
          0};
}

base::Error UnexpectedAnswer(std::uint8_t command, std::string_view to) {
  return base::Error(fmt::format("canopen: unexpected SDO response 0x{:02X} to {}", command, to),
                     &kUnreadSdo);
}

}  // namespace

Request UploadInitiate(std::uint16_t index, std::uint8_t subindex) {
  return WithObject(0x40, index, subindex);
}

Request UploadSegment(std::uint8_t toggle) {
  return {static_cast<std::uint8_t>(0x60 | (toggle & 1) << 4), 0, 0, 0, 0, 0, 0, 0};
}

Request DownloadExpedited(std::uint16_t index, std::uint8_t subindex,
                          std::span<const std::uint8_t> data) {
  const std::size_t n = std::min<std::size_t>(data.size(), 4);
  Request r = WithObject(static_cast<std::uint8_t>(0x23 | (4 - n) << 2), index, subindex);
  std::copy_n(data.begin(), n, r.begin() + 4);
  return r;
}

Request DownloadInitiate(std::uint16_t index, std::uint8_t subindex, std::uint32_t size) {
  Request r = WithObject(0x21, index, subindex);
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return r;
}

Request DownloadSegment(std::uint8_t toggle, std::span<const std::uint8_t> data, bool last) {
  const std::size_t n = std::min<std::size_t>(data.size(), 7);
  Request r{};
  r[0] = static_cast<std::uint8_t>((toggle & 1) << 4 | (7 - n) << 1 | (last ? 1 : 0));
  std::copy_n(data.begin(), n, r.begin() + 1);
  return r;
}

bool NamesAnotherObject(std::span<const std::uint8_t> answer, std::uint16_t index,
                        std::uint8_t subindex) {
  if (answer.size() < 8) return false;
  const std::uint8_t scs = answer[0] & 0xE0;
  if (scs != 0x40 && scs != 0x60 && scs != 0x80) return false;
  return Le16(answer, 1) != index || answer[3] != subindex;
}

base::Status CheckAnswer(std::span<const std::uint8_t> answer) {
  if (answer.size() < 8) return base::Fail(base::Error("canopen: short SDO response", &kUnreadSdo));
  if ((answer[0] & 0xE0) == 0x80) {
    return base::Fail(AbortError({Le16(answer, 1), answer[3], Le32(answer, 4)}));
  }
  return {};
}

base::Result<UploadStart> ParseUploadInitiate(std::span<const std::uint8_t> answer) {
  if (auto ok = CheckAnswer(answer); !ok) return base::Fail(ok.error());
  const std::uint8_t c = answer[0];
  if (c < 0x40 || c > 0x5F) return base::Fail(UnexpectedAnswer(c, "an upload"));
  UploadStart start;
  if ((c & 0x02) != 0) {
    start.expedited = true;
    const std::size_t n = (c & 0x01) != 0 ? 4 - ((c >> 2) & 3) : 4;
    start.data.assign(answer.begin() + 4, answer.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  } else if ((c & 0x01) != 0) {
    start.size = Le32(answer, 4);
  }
  return start;
}

base::Result<UploadPiece> ParseUploadSegment(std::span<const std::uint8_t> answer,
                                             std::uint8_t toggle) {
  if (auto ok = CheckAnswer(answer); !ok) return base::Fail(ok.error());
  const std::uint8_t e = answer[0];
  if (e >= 0x20 || (e & 0x10) != (toggle & 1) << 4) {
    return base::Fail(
        base::Error("canopen: segmented upload out of step (toggle bit)", &kUnreadSdo));
  }
  const std::size_t unused = (e >> 1) & 7;
  return UploadPiece{answer.subspan(1, 7 - unused), (e & 1) != 0};
}

base::Status CheckDownloadInitiate(std::span<const std::uint8_t> answer) {
  if (auto ok = CheckAnswer(answer); !ok) return ok;
  if (answer[0] < 0x60 || answer[0] > 0x7F) {
    return base::Fail(UnexpectedAnswer(answer[0], "a download"));
  }
  return {};
}

base::Status CheckDownloadSegment(std::span<const std::uint8_t> answer, std::uint8_t toggle) {
  if (auto ok = CheckAnswer(answer); !ok) return ok;
  const std::uint8_t c = answer[0];
  if (c < 0x20 || c > 0x3F || (c & 0x10) != (toggle & 1) << 4) {
    return base::Fail(
        base::Error("canopen: segmented download out of step (toggle bit)", &kUnreadSdo));
  }
  return {};
}

}  // namespace tarveloquin::protocols::canopen::sdo
