#include "api/zip_writer.hpp"

#include <zlib.h>

#include <limits>
#include <utility>

namespace tarveloquin::api {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersion20 = 20;  // made by and needed: 2.0, Deflate
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Raw Deflate (no zlib header or trailer), as ZIP stores it.
base::Result<std::string> Deflate(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail("zip: cannot start the compressor");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("zip: compression failed");
  return out;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

base::Status ZipWriter::Add(std::string_view name, std::string_view content) {
  if (name.empty() || name.size() > 0xffff) return base::Fail("zip: a member name of that length");
  // The compressor takes at most 4 GiB in one call; so does a member without the extensions.
  if (content.size() >= kMax32 || entries_.size() >= 0xffff) {
    return base::Failf("zip: {} is too large for this archive", name);
  }
  auto packed = Deflate(content);
  if (!packed) return base::Fail(packed.error());
  if (out_.size() + packed->size() + name.size() + 30 >= kMax32) {
    return base::Failf("zip: {} is too large for this archive", name);
  }
  Entry e;
  e.name = std::string(name);
  e.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  e.compressedSize = static_cast<std::uint32_t>(packed->size());
  e.size = static_cast<std::uint32_t>(content.size());
  e.offset = static_cast<std::uint32_t>(out_.size());

  Put32(out_, kLocalHeaderSignature);
  Put16(out_, kVersion20);
  Put16(out_, IsAscii(name) ? 0 : kFlagUtf8);
  Put16(out_, kMethodDeflate);
  Put16(out_, 0);  // time
  Put16(out_, 0);  // date
  Put32(out_, e.crc);
  Put32(out_, e.compressedSize);
  Put32(out_, e.size);
  Put16(out_, static_cast<std::uint16_t>(name.size()));
  Put16(out_, 0);  // extra field length
  out_ += name;
  out_ += *packed;
  entries_.push_back(std::move(e));
  return {};
}

base::Result<std::string> ZipWriter::Finish() {
  std::uint64_t directoryStart = out_.size();
  for (const Entry& e : entries_) {
    Put32(out_, kCentralHeaderSignature);
    Put16(out_, kVersion20);  // made by: MS-DOS attributes, 2.0
    Put16(out_, kVersion20);
    Put16(out_, IsAscii(e.name) ? 0 : kFlagUtf8);
    Put16(out_, kMethodDeflate);
    Put16(out_, 0);  // time
    Put16(out_, 0);  // date
    Put32(out_, e.crc);
    Put32(out_, e.compressedSize);
    Put32(out_, e.size);
    Put16(out_, static_cast<std::uint16_t>(e.name.size()));
    Put16(out_, 0);  // extra field length
    Put16(out_, 0);  // comment length
    Put16(out_, 0);  // disk number
    Put16(out_, 0);  // internal attributes
    Put32(out_, 0);  // external attributes
    Put32(out_, e.offset);
    out_ += e.name;
  }
  std::uint64_t directorySize = out_.size() - directoryStart;
  if (out_.size() >= kMax32) return base::Fail("zip: the archive is too large");
  Put32(out_, kEndSignature);
  Put16(out_, 0);  // this disk
  Put16(out_, 0);  // disk of the directory
  Put16(out_, static_cast<std::uint16_t>(entries_.size()));
  Put16(out_, static_cast<std::uint16_t>(entries_.size()));
  Put32(out_, static_cast<std::uint32_t>(directorySize));
  Put32(out_, static_cast<std::uint32_t>(directoryStart));
  Put16(out_, 0);  // comment length
  entries_.clear();
  return std::exchange(out_, std::string());
}

}  // namespace tarveloquin::api
