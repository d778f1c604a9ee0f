// Fuzz target for the frame decoder and the mailbox and SDO reply parsers. The test build replays
// it over a fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/ethercat/coe.hpp"
#include "protocols/ethercat/frames.hpp"

namespace {

namespace ecat = tarveloquin::protocols::ethercat;

// The CoE parsers on one reply: whatever they give back lies within the reply.
void ParseCoe(const ecat::Bytes& coe) {
  (void)ecat::ReplyAnswers(coe, 0x6000, 1, true);
  if (auto up = ecat::ParseUploadReply(coe); up && up->size() > coe.size()) __builtin_trap();
  (void)ecat::ParseDownloadReply(coe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const ecat::Bytes input(data, data + size);
  std::vector<ecat::Datagram> partial;
  if (auto d = ecat::Decode(input, &partial)) {
    // What decodes encodes again to a frame that decodes to as many datagrams.
    auto again = ecat::Decode(ecat::Encode(*d));
    if (!again || again->size() != d->size()) __builtin_trap();
  }
  // The input as a send mailbox read back, and as the CoE data of a reply.
  if (auto mbx = ecat::MailboxReplyData(input, ecat::kMailboxCoE)) {
    if (mbx->size() + 6 > input.size()) __builtin_trap();
    ParseCoe(*mbx);
  }
  ParseCoe(input);
  return 0;
}
