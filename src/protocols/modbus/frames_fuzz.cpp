// Fuzz target for every parser of outside bytes in the frame layer. The test build replays it over
// a fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocols/modbus/frames.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

// A failure must say what went wrong, with one of the kinds a parser can give.
void CheckError(const Error& err) {
  if (err.msg.empty() || err.exception != 0 ||
      (err.kind != ErrorKind::kInvalid && err.kind != ErrorKind::kCrc)) {
    std::abort();
  }
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Runs every parser over `input`, which the caller holds in a buffer of exactly its size.
void FuzzFrames(ByteView input) {
  const std::uint8_t a = input.empty() ? 0 : input[0];
  const std::uint8_t b = input.size() < 2 ? 0 : input[1];

  if (auto h = ParseMBAPHeader(input)) {
    Check(h->protocol == 0 && h->length >= 2 && h->length <= 254);
    // The PDU of a valid header is read exactly as long as it says.
    if (input.size() >= kMbapHeaderSize + h->PduSize()) {
      ByteView pdu = input.subspan(kMbapHeaderSize, h->PduSize());
      Check(EncodeMBAP(h->transaction, h->unit, pdu) ==
            Bytes(input.begin(), input.begin() + kMbapHeaderSize + h->PduSize()));
    }
  }

  if (auto r = DecodeASCII(input)) {
    // A frame that decodes encodes back to itself (hex digits in upper case).
    Bytes again = EncodeASCII(r->first, r->second);
    Check(again.size() <= input.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
      std::uint8_t c = input[i];
      if (c >= 'a' && c <= 'f') c = static_cast<std::uint8_t>(c - 'a' + 'A');
      Check(again[i] == c);
    }
  } else {
    CheckError(r.error());
  }

  if (CheckCRC(input))
    Check(EncodeRTU(input[0], input.subspan(1, input.size() - 3)) ==
          Bytes(input.begin(), input.end()));

  for (bool quiet : {false, true}) {
    Bytes buf(input.begin(), input.end());
    for (int guard = 0; guard <= static_cast<int>(input.size()); ++guard) {
      const std::size_t before = buf.size();
      auto r = TakeRTUResponse(buf, a, b, quiet);
      if (!r) {
        CheckError(r.error());
        continue;
      }
      if (!*r) break;
      Check(CheckCRC((*r)->raw) && (*r)->pdu.size() + 3 == (*r)->raw.size());
      Check(buf.size() < before);
    }
  }
  {
    Bytes buf(input.begin(), input.end());
    for (int guard = 0; guard <= static_cast<int>(input.size()); ++guard) {
      const std::size_t before = buf.size();
      auto r = TakeASCIIResponse(buf, a);
      if (!r) {
        CheckError(r.error());
        continue;
      }
      if (!*r) break;
      Check(buf.size() < before);
    }
  }

  for (std::uint8_t fc = 1; fc <= 4; ++fc) {
    const int quantity = (b % (fc <= 2 ? 40 : 10)) + 1;
    if (auto r = ParseRead(fc, quantity, input)) {
      Check(static_cast<int>(r->size()) == quantity);
    } else {
      CheckError(r.error());
    }
  }
  static const Bytes kWrite = {0x06, 0x00, 0x0A, 0x00, 0x07};
  if (auto st = CheckWriteEcho(kWrite, input); !st) CheckError(st.error());
  // The input as the reply to each kind of request: a read, a write, one of unknown shape.
  static const Bytes kRequests[] = {{0x01, 0x00, 0x00, 0x00, 0x0A},
                                    {0x03, 0x00, 0x0A, 0x00, 0x02},
                                    kWrite,
                                    {0x10, 0x00, 0x0A, 0x00, 0x02, 0x04, 0, 7, 0x12, 0x34},
                                    {0x2B, 0x0E, 0x01, 0x00}};
  for (const Bytes& request : kRequests) {
    if (auto st = CheckResponse(request, input); !st) CheckError(st.error());
  }

  if (auto id = ParseDeviceID(input)) {
    for (const std::string* s : {&id->vendor, &id->productCode, &id->revision}) {
      for (char c : *s) Check(c >= 0x20 && c <= 0x7E);
    }
  }
}

}  // namespace tarveloquin::protocols::modbus

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  tarveloquin::protocols::modbus::Bytes input(data, data + size);
  tarveloquin::protocols::modbus::FuzzFrames(input);
  return 0;
}
