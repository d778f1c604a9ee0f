#include "protocols/dlms/services.hpp"

#include <fmt/format.h>

#include "sources/answered.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

constexpr std::uint8_t kGetResponse = 0xC4;
constexpr std::uint8_t kSetResponse = 0xC5;
constexpr std::uint8_t kActionResponse = 0xC7;
constexpr std::uint8_t kExceptionResponse = 0xD8;

// A response cut short, or of another kind than the request's, does not read as its answer: it
// proves no more than silence would.
base::Error Unread(base::Error err) { return std::move(err).WithKind(sources::kUnreadAnswer); }

void AppendDescriptor(Bytes& out, std::uint16_t classId, const Obis& obis, std::int8_t index) {
  out.push_back(static_cast<std::uint8_t>(classId >> 8));
  out.push_back(static_cast<std::uint8_t>(classId));
  out.insert(out.end(), obis.groups.begin(), obis.groups.end());
  out.push_back(static_cast<std::uint8_t>(index));
}

}  // namespace

std::string AttributeDescriptor::String() const {
  return fmt::format("class {}, {}, attribute {}", classId, instance.String(), int{attribute});
}

std::string DataAccessResultName(std::uint8_t code) {
  switch (code) {
    case 0:
      return "success";
    case 1:
      return "hardware-fault";
    case 2:
      return "temporary-failure";
    case 3:
      return "read-write-denied";
    case 4:
      return "object-undefined";
    case 9:
      return "object-class-inconsistent";
    case 11:
      return "object-unavailable";
    case 12:
      return "type-unmatched";
    case 13:
      return "scope-of-access-violated";
    case 14:
      return "data-block-unavailable";
    case 15:
      return "long-get-aborted";
    case 16:
      return "no-long-get-in-progress";
    case 17:
      return "long-set-aborted";
    case 18:
      return "no-long-set-in-progress";
    case 250:
      return "other-reason";
    default:
      return fmt::format("result-{}", code);
  }
}

base::Status ResultError(std::string_view operation, std::uint8_t code) {
  if (code == 0) return {};
  return base::Fail(base::Error(fmt::format("dlms: {} rejected by meter: {} ({})", operation,
                                            DataAccessResultName(code), code),
                                &kRefused));
}

std::string StateErrorName(std::uint8_t code) {
  switch (code) {
    case 1:
      return "service-not-allowed";
    case 2:
      return "service-unknown";
    default:
      return fmt::format("state-{}", code);
  }
}

std::string ServiceErrorName(std::uint8_t code) {
  switch (code) {
    case 1:
      return "operation-not-possible";
    case 2:
      return "service-not-supported";
    case 3:
      return "other-reason";
    default:
      return fmt::format("service-{}", code);
  }
}

Bytes BuildGetRequestNormal(std::uint8_t invoke, const AttributeDescriptor& d) {
  Bytes out{0xC0, 0x01, InvokeByte(invoke)};
  AppendDescriptor(out, d.classId, d.instance, d.attribute);
  out.push_back(0x00);
  return out;
}

Bytes BuildGetRequestNext(std::uint8_t invoke, std::uint32_t block) {
  return {0xC0,
          0x02,
          InvokeByte(invoke),
          static_cast<std::uint8_t>(block >> 24),
          static_cast<std::uint8_t>(block >> 16),
          static_cast<std::uint8_t>(block >> 8),
          static_cast<std::uint8_t>(block)};
}

base::Result<Bytes> BuildSetRequestNormal(std::uint8_t invoke, const AttributeDescriptor& d,
                                          const Value& v) {
  Bytes out{0xC1, 0x01, InvokeByte(invoke)};
  AppendDescriptor(out, d.classId, d.instance, d.attribute);
  out.push_back(0x00);
  if (auto ok = EncodeTo(out, v); !ok) return base::Fail(std::move(ok.error()));
  return out;
}

base::Result<Bytes> BuildActionRequestNormal(std::uint8_t invoke, std::uint16_t classId,
                                             const Obis& obis, std::int8_t method,
                                             const std::optional<Value>& params) {
  Bytes out{0xC3, 0x01, InvokeByte(invoke)};
  AppendDescriptor(out, classId, obis, method);
  if (!params) {
    out.push_back(0x00);
    return out;
  }
  out.push_back(0x01);
  if (auto ok = EncodeTo(out, *params); !ok) return base::Fail(std::move(ok.error()));
  return out;
}

base::Error ParseExceptionResponse(ByteView in) {
  const std::uint8_t state = in.size() > 1 ? in[1] : 0;
  const std::uint8_t service = in.size() > 2 ? in[2] : 0;
  return base::Error(fmt::format("dlms: meter returned an exception: {} / {}",
                                 StateErrorName(state), ServiceErrorName(service)),
                     &kRefused);
}

base::Result<GetReply> ParseGetResponse(ByteView in, std::uint32_t* block) {
  if (in.size() < 3) return base::Fail(Unread(base::Error("dlms: GET-Response too short")));
  if (in[0] == kExceptionResponse) return base::Fail(ParseExceptionResponse(in));
  if (in[0] != kGetResponse) {
    return base::Fail(Unread(
        base::Errorf("dlms: expected GET-Response (0x{:02X}), got 0x{:02X}", kGetResponse, in[0])));
  }
  GetReply out;
  switch (in[1]) {
    case 1: {
      if (in.size() < 4)
        return base::Fail(Unread(base::Error("dlms: truncated GET-Response-Normal")));
      if (in[3] == 0) {
        auto decoded = Decode(in.subspan(4));
        if (!decoded) return base::Fail(std::move(decoded.error()));
        out.value = std::move(decoded->value);
        return out;
      }
      if (in[3] == 1) {
        if (in.size() < 5) {
          return base::Fail(Unread(base::Error("dlms: truncated data-access-result")));
        }
        if (auto refused = ResultError("GET", in[4]); !refused) return base::Fail(refused.error());
        return out;
      }
      return base::Failf("dlms: unknown Get-Data-Result choice {}", in[3]);
    }
    case 2: {
      if (in.size() < 9) {
        return base::Fail(Unread(base::Error("dlms: truncated GET-Response-With-Datablock")));
      }
      out.block = true;
      out.last = in[3] != 0;
      out.blockNumber = static_cast<std::uint32_t>(in[4]) << 24 |
                        static_cast<std::uint32_t>(in[5]) << 16 |
                        static_cast<std::uint32_t>(in[6]) << 8 | in[7];
      if (block != nullptr) *block = out.blockNumber;
      if (in[8] == 0) {
        auto n = DecodeLength(in.subspan(9));
        if (!n) return base::Fail(std::move(n.error()));
        const std::size_t present = in.size() - 9 - n->size;
        if (n->value > present) {
          return base::Fail(Unread(base::Errorf(
              "dlms: datablock declares {} bytes but only {} present", n->value, present)));
        }
        const ByteView data = in.subspan(9 + n->size, n->value);
        out.data.assign(data.begin(), data.end());
        return out;
      }
      if (in[8] == 1) {
        if (in.size() < 10) {
          return base::Fail(Unread(base::Error("dlms: truncated datablock result")));
        }
        if (auto refused = ResultError("GET", in[9]); !refused) return base::Fail(refused.error());
        return out;
      }
      return base::Failf("dlms: unknown datablock result choice {}", in[8]);
    }
    default:
      return base::Failf("dlms: unsupported GET-Response variant {}", in[1]);
  }
}

base::Status ParseSetResponse(ByteView in) {
  if (in.size() >= 3 && in[0] == kExceptionResponse) return base::Fail(ParseExceptionResponse(in));
  if (in.size() < 4) return base::Fail("dlms: SET-Response too short");
  if (in[0] != kSetResponse) {
    return base::Failf("dlms: expected SET-Response (0x{:02X}), got 0x{:02X}", kSetResponse, in[0]);
  }
  return ResultError("SET", in[3]);
}

base::Status ParseActionResponse(ByteView in, ActionReply& out) {
  out = {};
  if (in.size() >= 3 && in[0] == kExceptionResponse) return base::Fail(ParseExceptionResponse(in));
  if (in.size() < 4) return base::Fail("dlms: ACTION-Response too short");
  if (in[0] != kActionResponse) {
    return base::Failf("dlms: expected ACTION-Response (0x{:02X}), got 0x{:02X}", kActionResponse,
                       in[0]);
  }
  out.result = in[3];
  if (out.result != 0) return ResultError("ACTION", out.result);
  if (in.size() >= 7 && in[4] == 0x01 && in[5] == 0x00) {
    auto decoded = Decode(in.subspan(6));
    if (!decoded) return base::Fail(std::move(decoded.error()));
    out.value = std::move(decoded->value);
  }
  return {};
}

}  // namespace tarveloquin::protocols::dlms
