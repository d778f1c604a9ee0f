// The HART commands of the client, carried by Request.
#include <utility>

#include "protocols/hartip/client.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

// A reply that does not read as the answer to the request (another command's or another
// device's, or shorter than the command's data) proves no more than silence would.
base::Error Unread(base::Error err) { return err.WithKind(sources::kUnreadAnswer); }

// The data of a command's reply, read by `parse`; data it cannot read is no answer.
template <typename Parse>
auto Parsed(Parse parse, ByteView data) -> decltype(parse(data)) {
  auto parsed = parse(data);
  if (!parsed) return base::Fail(Unread(std::move(parsed.error())));
  return parsed;
}

// The field device `got` answers for the one `asked`, as the frame carries it: a unique address
// in 14 and 24 bits, a polling address in 6.
bool SameDevice(const Address& asked, const Address& got) {
  if (asked.isLong != got.isLong) return false;
  if (!asked.isLong) return (asked.polling & 0x3F) == got.polling;
  return (asked.deviceType & 0x3FFF) == got.deviceType &&
         (asked.deviceId & 0xFFFFFF) == got.deviceId;
}

// Splits the data of `reply`, the answer to `request`, and reports its status; a status error
// is the error. A reply of another command or device, or without its status, is no answer.
base::Result<ByteView> ReplyData(const Frame& request, const Frame& reply, Status* status) {
  if (reply.command != request.command) {
    return base::Fail(Unread(base::Errorf("hart: asked command {}, the device answered command {}",
                                          request.command, reply.command)));
  }
  if (!SameDevice(request.address, reply.address)) {
    return base::Fail(Unread(base::Errorf("hart: asked {}, the reply is from {}",
                                          request.address.String(), reply.address.String())));
  }
  auto split = SplitStatus(reply.data);
  if (!split) return base::Fail(Unread(std::move(split.error())));
  if (status) *status = split->status;
  if (auto ok = split->status.Error(); !ok) return base::Fail(std::move(ok.error()));
  return split->rest;
}

}  // namespace

base::Result<Identity> Client::IdentifyLocked(const base::Context& ctx) {
  const Frame request{.delimiter = kDelimShortRequest,
                      .address = {.polling = cfg_.pollingAddress},
                      .command = 0,
                      .master = Primary()};
  auto reply = RequestLocked(ctx, request);
  if (!reply) return base::Fail(std::move(reply.error()));
  auto data = ReplyData(request, *reply, nullptr);
  if (!data) return base::Fail(std::move(data.error()));
  auto identity = Parsed(DecodeIdentity, *data);
  if (!identity) return base::Fail(std::move(identity.error()));
  identity_ = *identity;
  addr_ = identity->LongAddress();
  return identity;
}

base::Result<Identity> Client::Identify(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "hartip"));
  return IdentifyLocked(ctx);
}

base::Result<Identity> Client::KnownIdentity(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "hartip"));
  if (identity_) return *identity_;
  return IdentifyLocked(ctx);
}

base::Result<Bytes> Client::Command(const base::Context& ctx, std::uint8_t command, ByteView data,
                                    Status* status) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "hartip"));
  if (!addr_.isLong) {
    if (auto identity = IdentifyLocked(ctx); !identity) return base::Fail(identity.error());
  }
  const Frame request{.delimiter = kDelimLongRequest,
                      .address = addr_,
                      .command = command,
                      .data = Bytes(data.begin(), data.end()),
                      .master = Primary()};
  auto reply = RequestLocked(ctx, request);
  if (!reply) return base::Fail(std::move(reply.error()));
  auto rest = ReplyData(request, *reply, status);
  if (!rest) return base::Fail(std::move(rest.error()));
  return Bytes(rest->begin(), rest->end());
}

base::Status Client::Reach(const base::Context& ctx) {
  base::Status reached;
  if (!cfg_.address.empty()) {
    if (auto reply = Command(ctx, 0, {}); !reply) reached = base::Fail(std::move(reply.error()));
  } else if (auto identity = Identify(ctx); !identity) {
    reached = base::Fail(std::move(identity.error()));
  }
  if (!reached) Close();
  return reached;
}

base::Result<Variable> Client::ReadPV(const base::Context& ctx, Status* status) {
  auto data = Command(ctx, 1, {}, status);
  if (!data) return base::Fail(std::move(data.error()));
  return Parsed(ParsePV, *data);
}

base::Result<CurrentPercent> Client::ReadCurrentPercent(const base::Context& ctx, Status* status) {
  auto data = Command(ctx, 2, {}, status);
  if (!data) return base::Fail(std::move(data.error()));
  return Parsed(ParseCurrentPercent, *data);
}

base::Result<Dynamic> Client::ReadDynamic(const base::Context& ctx, Status* status) {
  auto data = Command(ctx, 3, {}, status);
  if (!data) return base::Fail(std::move(data.error()));
  return Parsed(ParseDynamic, *data);
}

base::Result<std::vector<Variable>> Client::ReadDeviceVariables(const base::Context& ctx,
                                                                ByteView codes, Status* status) {
  if (codes.empty() || codes.size() > 8)
    return base::Fail("hart: command 9 takes 1 to 8 device variable codes");
  auto data = Command(ctx, 9, codes, status);
  if (!data) return base::Fail(std::move(data.error()));
  return Parsed(ParseDeviceVariables, *data);
}

base::Result<std::string> Client::ReadMessage(const base::Context& ctx, Status* status) {
  auto data = Command(ctx, 12, {}, status);
  if (!data) return base::Fail(std::move(data.error()));
  return UnpackASCII(*data);
}

base::Result<TagDescDate> Client::ReadTagDescDate(const base::Context& ctx, Status* status) {
  auto data = Command(ctx, 13, {}, status);
  if (!data) return base::Fail(std::move(data.error()));
  return Parsed(ParseTagDescDate, *data);
}

base::Result<std::string> Client::ReadLongTag(const base::Context& ctx, Status* status) {
  auto data = Command(ctx, 20, {}, status);
  if (!data) return base::Fail(std::move(data.error()));
  return TrimLatin1(*data);
}

base::Result<Bytes> Client::ReadAdditionalStatus(const base::Context& ctx, Status* status) {
  return Command(ctx, 48, {}, status);
}

base::Status Client::WriteMessage(const base::Context& ctx, std::string_view text, Status* status) {
  if (auto ok = CheckText(text, TextField::kMessage); !ok) return ok;
  auto reply = Command(ctx, 17, PackASCII(text, 32), status);
  if (!reply) return base::Fail(std::move(reply.error()));
  return {};
}

base::Status Client::WriteTagDescDate(const base::Context& ctx, const TagDescDate& t,
                                      Status* status) {
  if (auto ok = CheckText(t.tag, TextField::kTag); !ok) return ok;
  if (auto ok = CheckText(t.descriptor, TextField::kDescriptor); !ok) return ok;
  auto reply = Command(ctx, 18, EncodeTagDescDate(t), status);
  if (!reply) return base::Fail(std::move(reply.error()));
  return {};
}

base::Status Client::WriteLongTag(const base::Context& ctx, std::string_view text, Status* status) {
  if (auto ok = CheckText(text, TextField::kLongTag); !ok) return ok;
  auto reply = Command(ctx, 22, EncodeLongTag(text), status);
  if (!reply) return base::Fail(std::move(reply.error()));
  return {};
}

base::Status Client::WriteDeviceVariable(const base::Context& ctx, std::uint8_t code,
                                         std::uint8_t units, float value, Status* status) {
  auto reply = Command(ctx, 79, EncodeDeviceVariable(code, units, value), status);
  if (!reply) return base::Fail(std::move(reply.error()));
  return {};
}

base::Status Client::ReplaceTagText(const base::Context& ctx, TextField field,
                                    std::string_view text) {
  if (auto ok = CheckText(text, field); !ok) return ok;
  sources::ExchangeGuard lock(textMu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "hartip"));
  auto current = ReadTagDescDate(ctx);
  if (!current) return base::Fail(std::move(current.error()));
  TagDescDate next = *current;
  (field == TextField::kTag ? next.tag : next.descriptor) = std::string(text);
  return WriteTagDescDate(ctx, next);
}

}  // namespace tarveloquin::protocols::hartip
