// The entry that feeds a byte string to every reader of outside input in this package, for the
// fixed-seed mutation test and the libFuzzer target: the ZIP reader, the bundle reader and the
// documents it carries, the installer's trailer and runtime manifest, the credentials and site-link
// readers, version texts and the signed records with their verification. Each result is checked: an
// error with one of the reader's own sentences, or a value that keeps the reader's promises. A
// broken check aborts; reads past the input and leaks are the sanitizers' to catch.
#pragma once

#include <string_view>

namespace tarveloquin::bundle::fuzz {

void ReadEverything(std::string_view data);

// The installer's part of it: `data` as a whole program file (ReadTrailer, the payload archive
// and its runtime.json) and as runtime.json itself.
void ReadInstaller(std::string_view data);

}  // namespace tarveloquin::bundle::fuzz
