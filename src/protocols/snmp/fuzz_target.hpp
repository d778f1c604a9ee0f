// Entry points that feed a byte string to the readers of outside input in the SNMP codec, for the
// fixed-seed mutation test and the libFuzzer targets. Each checks what comes back: an error whose
// text starts with "snmp: " (or "crypto: " from a cipher), or a record that survives being written
// and read again. A broken check aborts; reads past the input are the sanitizers' to catch.
#pragma once

#include <vector>

#include "protocols/snmp/ber.hpp"

namespace tarveloquin::protocols::snmp::fuzz {

// Lengths, elements, integers, OBJECT IDENTIFIER contents and the OID text form.
void ReadBer(ByteView data);
// Variable bindings, PDUs, the version 1 Trap-PDU and community messages.
void ReadPdus(ByteView data);
// Version 3 messages, security parameters, scoped PDUs, the authentication check, decryption
// and Report reasons.
void ReadV3(ByteView data);
// All three.
void ReadEverything(ByteView data);

// Valid datagrams to start mutating from: version 2c requests and responses with every value
// type, a version 1 trap, and version 3 discovery, authenticated, encrypted and Report messages.
std::vector<Bytes> SeedCorpus();

}  // namespace tarveloquin::protocols::snmp::fuzz
