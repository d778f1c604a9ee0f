// PEM text read with OpenSSL in memory, shared by the TLS checks and the TLS context of a link.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace tarveloquin::protocols::mqtt {

// The text of OpenSSL's oldest queued error, or `fallback`; the queue is emptied.
inline std::string OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

inline BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace tarveloquin::protocols::mqtt
