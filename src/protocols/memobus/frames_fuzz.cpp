// Fuzz target for the reply parsers. The test build replays it over a fixed-seed mutation pass
// (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/memobus/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace memobus = tarveloquin::protocols::memobus;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const memobus::Bytes input(data, data + size);
  for (auto reply :
       {memobus::ParseRTU(input), memobus::ParseASCII(input), memobus::ParseTCP(input)}) {
    if (!reply) continue;
    (void)memobus::CheckException(reply->pdu);
    (void)memobus::ParseWordsReply(reply->pdu, 2);
    (void)memobus::ParseBitsReply(reply->pdu, 9);
    (void)memobus::ParseLoopbackReply(reply->pdu);
    for (const auto& request :
         {memobus::ReadWordsPdu(memobus::kReadHolding, 100, 2),
          memobus::ReadBitsPdu(memobus::kReadCoils, 16, 9), memobus::WriteRegisterPdu(100, 42),
          memobus::WriteBitPdu(1602, true), memobus::LoopbackPdu(0xA55A)}) {
      (void)memobus::CheckAnswers(request, reply->pdu);
    }
  }
  if (size >= 3) (void)memobus::ExpectedReplyLen(input[1], input[2]);
  return 0;
}
