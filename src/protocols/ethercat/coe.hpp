// CoE SDO messages in the slave's mailbox: the mailbox header, the upload and download requests,
// the checks of their replies and the SDO abort codes. Pure functions; the transfers themselves
// are operations of Master.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "protocols/ethercat/frames.hpp"

namespace tarveloquin::protocols::ethercat {

// The mailbox type of CoE messages.
inline constexpr std::uint8_t kMailboxCoE = 3;

// Errors that are an SDO abort by the slave carry this kind.
inline constexpr base::ErrorKind kSdoAbort{"SDO abort"};

// A slave's refusal of an SDO transfer.
struct AbortError {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::uint32_t code = 0;

  // "ethercat: slave refused 0x%04X/%d: <the code's text>", the text from canopen::AbortText
  // (CoE carries CANopen's SDO protocol and its abort codes).
  std::string Text() const;
  base::Error ToError() const { return base::Error(Text(), &kSdoAbort); }
};

// The 6-byte mailbox header (length, address 0, channel 0, type and counter) and the data.
Bytes MailboxMessage(std::uint8_t type, std::uint8_t counter, std::span<const std::uint8_t> data);
// The data of a reply read from the send mailbox, when it is of the asked type.
base::Result<Bytes> MailboxReplyData(std::span<const std::uint8_t> reply, std::uint8_t type);

// The CoE data of an upload request, and of a download (expedited for 1-4 bytes, else normal).
Bytes UploadRequest(std::uint16_t index, std::uint8_t subindex);
Bytes DownloadRequest(std::uint16_t index, std::uint8_t subindex,
                      std::span<const std::uint8_t> data);

// Whether the CoE reply answers this transfer: a reply naming another object, or a reply that
// only a transfer of the other direction gets, is an earlier transfer's answer. Replies too short
// to tell are taken (the parsers below refuse them).
bool ReplyAnswers(std::span<const std::uint8_t> reply, std::uint16_t index, std::uint8_t subindex,
                  bool upload);
// The object's bytes in an upload reply; an abort gives the AbortError.
base::Result<Bytes> ParseUploadReply(std::span<const std::uint8_t> reply);
// A download reply: success, or the AbortError.
base::Status ParseDownloadReply(std::span<const std::uint8_t> reply);

}  // namespace tarveloquin::protocols::ethercat
