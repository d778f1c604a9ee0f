#include "storeforward/queue.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"

namespace tarveloquin::storeforward {

namespace {

constexpr std::string_view kPrefix = "seg-";
constexpr std::string_view kSuffix = ".q";

void PutBe32(char* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

void PutBe64(char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t GetBe(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct Header {
  std::int64_t length = 0;  // data bytes
  std::int64_t ms = 0;
};

Header DecodeHeader(const unsigned char (&h)[kHeaderSize]) {
  return Header{static_cast<std::int64_t>(GetBe(h, 4)), static_cast<std::int64_t>(GetBe(h + 4, 8))};
}

// Reads exactly `n` bytes at `off`; false on an error or a short read.
bool ReadAt(int fd, void* buf, std::size_t n, std::int64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    off += got;
  }
  return true;
}

// The sequence number in a segment file's name, or nothing for a name that is not one.
std::optional<std::int64_t> SegmentNumber(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The numbering goes on from the largest number found: one too close to the largest integer
  // would overflow, so such a name is not taken for a segment.
  if (n > std::numeric_limits<std::int64_t>::max() / 2) return std::nullopt;
  return n;
}

std::string SegmentName(std::int64_t seq) { return fmt::format("seg-{:010d}.q", seq); }

}  // namespace

base::Error ErrFull() { return base::Error(std::string(kFull.name), &kFull); }

Options WithDefaults(Options opts) {
  if (opts.maxBytes <= 0) opts.maxBytes = kDefaultMaxBytes;
  if (opts.segmentSize <= 0) opts.segmentSize = kDefaultSegmentSize;
  if (opts.segmentSize > opts.maxBytes / 2) {
    opts.segmentSize = std::max(opts.maxBytes / 2, kMinSegmentSize);
  }
  if (opts.overflow.empty()) opts.overflow = "drop-oldest";
  return opts;
}

base::Json ToJson(const Stats& s) {
  base::Json j = base::Json::object();
  j["records"] = s.records;
  j["bytes"] = s.bytes;
  j["dropped"] = s.dropped;
  j["expired"] = s.expired;
  j["rejected"] = s.rejected;
  j["overflowed"] = s.overflowed;
  j["oldestMs"] = s.oldestMs;
  return j;
}

Queue::Queue(std::filesystem::path dir, Options opts, base::Clock& clock)
    : dir_(std::move(dir)), opts_(std::move(opts)), clock_(clock) {}

Queue::~Queue() { Close(); }

base::Result<std::unique_ptr<Queue>> Queue::Open(const std::filesystem::path& dir, Options opts,
                                                 base::Clock& clock) {
  opts = WithDefaults(std::move(opts));
  if (auto st = base::MakeDirs(dir, base::kModeSecretDir); !st) return base::Fail(st.error());
  std::unique_ptr<Queue> q(new Queue(dir, std::move(opts), clock));

  struct Found {
    std::int64_t seq;
    std::string name;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (auto seq = SegmentNumber(name)) found.push_back({*seq, std::move(name)});
  }
  // Ordered by number, not by name, so numbers past ten digits keep their order. Of two names
  // for one number ("seg-5.q" beside "seg-0000000005.q") the first is used, the other left alone.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.name < b.name;
  });
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0 && found[i].seq == found[i - 1].seq) continue;
    Segment seg;
    seg.seq = found[i].seq;
    seg.path = dir / found[i].name;
    StartLoss loss;
    const bool scanned = Scan(seg, loss);
    if (loss.lost > 0) {
      loss.file = found[i].name;
      q->startLosses_.push_back(std::move(loss));
    }
    if (!scanned || seg.records == 0) {
      ::unlink(seg.path.c_str());
      continue;
    }
    seg.messages = seg.records;
    q->nextSeq_ = std::max(q->nextSeq_, seg.seq + 1);
    q->segs_.push_back(std::move(seg));
  }
  std::lock_guard lock(q->mu_);
  // Without a segment the numbering starts again at 0, and a cursor left behind could one day fit
  // a new head of the same number and skip records never delivered: it describes nothing, so it
  // goes, as it would at Close.
  if (q->segs_.empty()) ::unlink(q->CursorPath().c_str());
  q->LoadCursor();
  q->Recount();
  return q;
}

namespace {

// Reads the whole of `fd` (of `size` bytes); nothing on a failure.
std::optional<std::string> ReadAll(int fd, std::int64_t size) {
  std::string all(static_cast<std::size_t>(size), '\0');
  if (size > 0 && !ReadAt(fd, all.data(), all.size(), 0)) return std::nullopt;
  return all;
}

Header HeaderAt(std::string_view bytes, std::int64_t off) {
  unsigned char h[kHeaderSize];
  std::copy_n(bytes.data() + off, kHeaderSize, reinterpret_cast<char*>(h));
  return DecodeHeader(h);
}

// Where whole records run from `from` in `bytes`: the end of the last whole record, and how many.
struct Chain {
  std::int64_t end = 0;
  std::int64_t records = 0;
};

Chain ChainFrom(std::string_view bytes, std::int64_t from) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  Chain c{.end = from};
  while (c.end + kHeaderSize <= size) {
    const Header hdr = HeaderAt(bytes, c.end);
    if (hdr.length > kMaxRecordData || c.end + kHeaderSize + hdr.length > size) break;
    c.end += kHeaderSize + hdr.length;
    ++c.records;
  }
  return c;
}

// The first place after `damage` from which whole records run exactly to the end of the file; none
// when there is no such place. A length read from the middle of a record's data is almost always
// above the largest record or runs past the end, so a chain that ends exactly at the end of the
// file is taken for the records written there; one that begins with an empty record is not (the
// zeros of the time stamps in a header read as empty records that chain along by chance).
std::optional<Chain> Resync(std::string_view bytes, std::int64_t damage, std::int64_t& at) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (damage + 1 + kHeaderSize > size) return std::nullopt;
  // Whether whole records run from each place to the end, worked out from the end backwards so
  // that a long run of zeros (empty records chaining along) costs one pass, not one per byte.
  std::vector<bool> toEnd(static_cast<std::size_t>(size - damage), false);
  auto reaches = [&](std::int64_t c) {
    return c == size || toEnd[static_cast<std::size_t>(c - damage - 1)];
  };
  for (std::int64_t c = size - kHeaderSize; c > damage; --c) {
    const Header hdr = HeaderAt(bytes, c);
    if (hdr.length > kMaxRecordData || c + kHeaderSize + hdr.length > size) continue;
    toEnd[static_cast<std::size_t>(c - damage - 1)] = reaches(c + kHeaderSize + hdr.length);
  }
  for (std::int64_t c = damage + 1; c + kHeaderSize <= size; ++c) {
    if (reaches(c) && HeaderAt(bytes, c).length > 0) {
      at = c;
      return ChainFrom(bytes, c);
    }
  }
  return std::nullopt;
}

// A damaged file is searched for records past the damage only up to this size.
constexpr std::int64_t kMaxRepairSize = 64 * 1'048'576;

}  // namespace

bool Queue::Scan(Segment& seg, StartLoss& loss) {
  int fd = ::open(seg.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::stat(seg.path.c_str(), &st) == 0 && st.st_size > 0) {
      loss.reason = fmt::format("it could not be opened: {}", std::strerror(err));
      loss.lost = 1;  // how many it held is not known
    }
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const std::int64_t fileSize = st.st_size;
  std::int64_t off = 0;
  bool damaged = false;  // stopped at a length no record has, not at a torn end
  while (true) {
    unsigned char h[kHeaderSize];
    if (off + kHeaderSize > fileSize || !ReadAt(fd, h, sizeof h, off)) break;
    Header hdr = DecodeHeader(h);
    if (hdr.length > kMaxRecordData) {
      damaged = true;
      break;
    }
    if (fileSize < off + kHeaderSize + hdr.length) break;  // a torn last record
    if (seg.records == 0) seg.first = hdr.ms;
    seg.last = hdr.ms;
    ++seg.records;
    off += kHeaderSize + hdr.length;
  }
  seg.size = off;
  bool ok = true;
  const std::int64_t cut = fileSize - off;
  std::optional<std::string> all;
  std::int64_t at = 0;
  std::optional<Chain> rest;
  if (cut > kHeaderSize && fileSize <= kMaxRepairSize && (all = ReadAll(fd, fileSize))) {
    rest = Resync(*all, off, at);
  }
  if (rest) {
    // Keep what runs past the damage: the file is written again without the damaged bytes.
    const std::int64_t average = (off + (rest->end - at)) / (seg.records + rest->records);
    loss.lost =
        std::max<std::int64_t>(1, (at - off + average / 2) / std::max<std::int64_t>(1, average));
    loss.reason = fmt::format(
        "{} bytes at byte {} were damaged; the {} records before and {} after them were kept",
        at - off, off, seg.records, rest->records);
    std::string kept = all->substr(0, static_cast<std::size_t>(off));
    kept.append(*all, static_cast<std::size_t>(at), static_cast<std::size_t>(rest->end - at));
    if (base::WriteFileAtomic(seg.path, kept, 0600)) {
      for (std::int64_t o = off; o < static_cast<std::int64_t>(kept.size());) {
        const Header hdr = HeaderAt(kept, o);
        if (seg.records == 0) seg.first = hdr.ms;
        seg.last = hdr.ms;
        ++seg.records;
        o += kHeaderSize + hdr.length;
      }
      seg.size = static_cast<std::int64_t>(kept.size());
      ::close(fd);
      return true;
    }
    // Not written again: the records past the damage are lost with it.
    loss.reason += " (but the file could not be written again, so they are lost)";
    loss.lost += rest->records;
  } else if (damaged) {
    const std::int64_t average = seg.records > 0 ? off / seg.records : 0;
    loss.lost = average > 0 ? std::max<std::int64_t>(1, cut / average) : 1;
    loss.reason = fmt::format("it is damaged from byte {} on; {} records before it were kept", off,
                              seg.records);
  }
  if (off < fileSize && ::ftruncate(fd, static_cast<off_t>(off)) != 0) ok = false;
  ::close(fd);
  return ok;
}

void Queue::LoadCursor() {
  if (segs_.empty()) return;
  auto text = base::ReadFile(CursorPath());
  if (!text) return;
  std::int64_t v[3];
  const char* p = text->data();
  const char* end = p + text->size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != ' ') return;
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc() || v[i] < 0) return;
    p = next;
  }
  if (p != end) return;
  const Segment& head = segs_.front();
  if (v[0] != head.seq || v[1] > head.size || v[2] > head.records) return;
  // The offset must also be the end of exactly that many records, or reading would start inside
  // a record.
  int fd = ::open(head.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::int64_t off = 0;
  for (std::int64_t i = 0; i < v[2] && off <= v[1]; ++i) {
    unsigned char h[kHeaderSize];
    if (!ReadAt(fd, h, sizeof h, off)) break;
    off += kHeaderSize + DecodeHeader(h).length;
  }
  ::close(fd);
  if (off != v[1]) return;
  rOff_ = v[1];
  rSkip_ = v[2];
  rWeight_ = rSkip_;  // until a weigher says otherwise
}

void Queue::SaveCursor() {
  if (segs_.empty()) {
    ::unlink(CursorPath().c_str());
    return;
  }
  std::string text = fmt::format("{} {} {}", segs_.front().seq, rOff_, rSkip_);
  // Rewritten in place, never emptied first: on ext4 a file truncated to nothing and written again
  // is flushed to disk at its close, which would cost every Ack a disk write. Nor is it made
  // shorter: a shorter text gets leading zeros, so one write leaves either the old cursor or the
  // new one, whenever the process ends.
  int fd = ::open(CursorPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (cursorLen_ == 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) cursorLen_ = static_cast<std::size_t>(st.st_size);
  }
  if (text.size() < cursorLen_) text.insert(0, cursorLen_ - text.size(), '0');
  // Errors are ignored: a lost cursor only repeats records after a restart.
  if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    cursorLen_ = text.size();
  } else {
    cursorLen_ = 0;
  }
  ::close(fd);
}

void Queue::Recount() {
  std::int64_t records = 0;
  std::int64_t bytes = 0;
  for (const Segment& s : segs_) {
    records += s.records;
    bytes += s.size;
  }
  stats_.records = records - rSkip_;
  stats_.bytes = bytes - rOff_;
  stats_.oldestMs = segs_.empty() ? 0 : clock_.Now().UnixMilli() - segs_.front().first;
}

bool Queue::Full(std::int64_t length) const {
  if (stats_.bytes + length > opts_.maxBytes) return true;
  return opts_.maxRecords > 0 && stats_.records + 1 > opts_.maxRecords;
}

bool Queue::Older(std::int64_t ms) const {
  if (opts_.maxAge <= base::Duration::zero()) return false;
  return clock_.Now().Sub(base::Time::FromUnixMilli(ms)) > opts_.maxAge;
}

void Queue::CloseWrite() {
  if (w_ >= 0) ::close(w_);
  w_ = -1;
}

void Queue::CloseRead() {
  if (r_ >= 0) ::close(r_);
  r_ = -1;
}

void Queue::DropHead(std::int64_t& counter, std::int64_t& messages) {
  if (segs_.empty()) return;
  counter += segs_.front().records - rSkip_;
  messages += segs_.front().messages - rWeight_;
  CloseRead();
  if (segs_.size() == 1) CloseWrite();
  ::unlink(segs_.front().path.c_str());
  segs_.erase(segs_.begin());
  rOff_ = 0;
  rSkip_ = 0;
  rWeight_ = 0;
  peeked_.clear();
  readFailures_ = 0;
}

void Queue::DropOldest() {
  // A record on its way is counted when its fate is known: sent when acknowledged, dropped at the
  // next read otherwise. Counting it here as well would count a delivered message as lost.
  std::int64_t records = 0;
  std::int64_t weight = 0;
  for (const Held& h : peeked_) {
    owed_.push_back(h.weight);
    ++records;
    weight += h.weight;
  }
  DropHead(stats_.dropped, discards_.oldest);
  stats_.dropped -= records;
  discards_.oldest -= weight;
}

void Queue::SettleOwed() {
  for (const std::int64_t w : owed_) {
    ++stats_.dropped;
    discards_.oldest += w;
  }
  owed_.clear();
}

void Queue::DropUnreadable() {
  const std::int64_t before = stats_.dropped;
  DropHead(stats_.dropped, discards_.unreadable);
  unreadable_ += stats_.dropped - before;
}

std::int64_t Queue::Weigh(std::string_view data) const {
  if (!weigher_) return 1;
  return std::max<std::int64_t>(1, weigher_(data.substr(0, kWeighPrefix)));
}

std::int64_t Queue::WeighFile(const Segment& seg, std::int64_t from, std::int64_t count) const {
  int fd = ::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::int64_t weight = 0;
  std::int64_t n = 0;
  std::int64_t off = from;
  while (off < seg.size && (count < 0 || n < count)) {
    char buf[kHeaderSize + kWeighPrefix];
    const std::int64_t want = std::min<std::int64_t>(sizeof buf, seg.size - off);
    unsigned char h[kHeaderSize];
    if (fd < 0 || !ReadAt(fd, buf, static_cast<std::size_t>(want), off)) {
      // Unreadable: the rest counts one message a record.
      ::close(fd);
      return weight + (count < 0 ? seg.records - n : count - n);
    }
    std::copy_n(buf, kHeaderSize, reinterpret_cast<char*>(h));
    const Header hdr = DecodeHeader(h);
    const auto seen = std::min<std::int64_t>(hdr.length, want - kHeaderSize);
    weight += Weigh(std::string_view(buf + kHeaderSize, static_cast<std::size_t>(seen)));
    ++n;
    off += kHeaderSize + hdr.length;
  }
  if (fd >= 0) ::close(fd);
  return weight;
}

void Queue::SetWeigher(Weigher weigher) {
  std::lock_guard lock(mu_);
  weigher_ = std::move(weigher);
  for (Segment& seg : segs_) seg.messages = WeighFile(seg, 0, -1);
  rWeight_ = segs_.empty() ? 0 : WeighFile(segs_.front(), 0, rSkip_);
  for (Held& h : peeked_) h.weight = Weigh(h.data);
}

std::vector<StartLoss> Queue::StartLosses() {
  std::lock_guard lock(mu_);
  return startLosses_;
}

base::Status Queue::Push(std::string_view data, base::Time time) {
  std::lock_guard lock(mu_);
  const auto n = static_cast<std::int64_t>(data.size());
  const std::int64_t length = kHeaderSize + n;
  if (length > opts_.maxBytes) {
    ++stats_.rejected;
    return base::Fail(base::Error(
        fmt::format("message of {} bytes is larger than the whole buffer", n), &kTooLarge));
  }
  if (n > kMaxRecordData) {
    // A scan at the next start would take such a record for damage and cut the segment there.
    ++stats_.rejected;
    return base::Fail(base::Error(fmt::format("message of {} bytes is larger than the largest "
                                              "record the buffer keeps ({} bytes)",
                                              n, kMaxRecordData),
                                  &kTooLarge));
  }
  Recount();
  while (Full(length)) {
    if (opts_.overflow != "drop-oldest") {
      ++stats_.rejected;
      stats_.overflowed = true;
      return base::Fail(ErrFull());
    }
    if (segs_.size() <= 1) CloseWrite();
    DropOldest();
    Recount();
    if (segs_.empty()) break;
  }
  stats_.overflowed = false;

  if (w_ < 0 || segs_.back().size + length > opts_.segmentSize) {
    CloseWrite();
    Segment seg;
    seg.seq = nextSeq_++;
    seg.path = dir_ / SegmentName(seg.seq);
    int fd = ::open(seg.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      ++stats_.rejected;
      return base::Fail(base::ErrnoError("open " + seg.path.string(), errno));
    }
    w_ = fd;
    segs_.push_back(std::move(seg));
  }

  std::string record(static_cast<std::size_t>(length), '\0');
  PutBe32(record.data(), static_cast<std::uint32_t>(n));
  PutBe64(record.data() + 4, static_cast<std::uint64_t>(time.UnixMilli()));
  std::copy(data.begin(), data.end(), record.begin() + kHeaderSize);
  Segment& last = segs_.back();
  ssize_t wrote = ::write(w_, record.data(), record.size());
  if (wrote != static_cast<ssize_t>(record.size())) {
    base::Error err = wrote < 0 ? base::ErrnoError("write " + last.path.string(), errno)
                                : base::Errorf("write {}: short write", last.path.string());
    // A partial record must not stay in the middle of the file, where the scan at the next start
    // would cut every later record with it: cut it off, and begin a new file with the next record.
    // Should the cut fail, the partial record stays at the end of this file, past its last
    // complete record, where reading never goes and the next scan cuts it.
    if (wrote > 0) (void)::ftruncate(w_, static_cast<off_t>(last.size));
    CloseWrite();
    if (last.records == 0) {
      // A file begun for this record holds nothing: it goes, so no empty segment stays as head.
      ::unlink(last.path.c_str());
      segs_.pop_back();
    }
    ++stats_.rejected;
    return base::Fail(std::move(err));
  }
  if (last.records == 0) last.first = time.UnixMilli();
  last.last = time.UnixMilli();
  last.size += length;
  ++last.records;
  last.messages += Weigh(data);
  Recount();
  return {};
}

std::optional<Record> Queue::Peek() {
  std::lock_guard lock(mu_);
  if (!PeekLocked()) return std::nullopt;
  const Held& first = peeked_.front();
  return Record{first.data, base::Time::FromUnixMilli(first.ms), first.weight};
}

std::vector<Record> Queue::PeekRun(std::size_t max) {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  if (max == 0 || !PeekLocked()) return out;
  // Read ahead in the head segment, up to a record that cannot be read now or has expired: the
  // next run begins with it, where Peek's rules apply to it.
  const Segment& head = segs_.front();
  std::int64_t off = rOff_;
  for (const Held& h : peeked_) off += h.length;
  while (peeked_.size() < max && off < head.size && r_ >= 0) {
    std::optional<Held> next = ReadHeld(off, head.size);
    if (!next || Older(next->ms)) break;
    off += next->length;
    peeked_.push_back(std::move(*next));
  }
  out.reserve(std::min(max, peeked_.size()));
  for (const Held& h : peeked_) {
    if (out.size() == max || (!out.empty() && Older(h.ms))) break;
    out.push_back(Record{h.data, base::Time::FromUnixMilli(h.ms), h.weight});
  }
  return out;
}

std::optional<Queue::Held> Queue::ReadHeld(std::int64_t off, std::int64_t end) const {
  Held held;
  unsigned char h[kHeaderSize];
  if (!ReadAt(r_, h, sizeof h, off)) return std::nullopt;
  Header hdr = DecodeHeader(h);
  if (off + kHeaderSize + hdr.length > end) return std::nullopt;
  held.data.resize(static_cast<std::size_t>(hdr.length));
  if (hdr.length != 0 && !ReadAt(r_, held.data.data(), held.data.size(), off + kHeaderSize)) {
    return std::nullopt;
  }
  held.ms = hdr.ms;
  held.length = kHeaderSize + hdr.length;
  held.weight = Weigh(held.data);
  return held;
}

bool Queue::PeekLocked() {
  SettleOwed();
  while (true) {
    if (!peeked_.empty()) {
      if (Older(peeked_.front().ms)) {
        ++stats_.expired;
        discards_.expired += peeked_.front().weight;
        AckLocked();
        Recount();
        continue;
      }
      return true;
    }
    if (segs_.empty()) return false;
    const Segment& head = segs_.front();
    if (Older(head.last) && (segs_.size() > 1 || rOff_ >= head.size)) {
      DropHead(stats_.expired, discards_.expired);
      Recount();
      continue;
    }
    if (rOff_ < head.size) {
      if (r_ < 0) {
        r_ = ::open(head.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (r_ < 0) {
          DropUnreadable();
          Recount();
          continue;
        }
      }
      std::optional<Held> held = ReadHeld(rOff_, head.size);
      if (!held) {
        // The record is tried again on the next call; a record that keeps failing gives up its
        // segment rather than stall everything behind it for good.
        if (++readFailures_ < kMaxReadFailures) return false;
        DropUnreadable();
        Recount();
        continue;
      }
      readFailures_ = 0;
      peeked_.push_back(std::move(*held));
      continue;
    }
    if (segs_.size() == 1) return false;
    std::int64_t none = 0;  // read to its end: nothing unconsumed is left in it
    std::int64_t noMessages = 0;
    DropHead(none, noMessages);
    Recount();
  }
}

void Queue::AckLocked() {
  if (peeked_.empty()) return;
  rOff_ += peeked_.front().length;
  ++rSkip_;
  rWeight_ += peeked_.front().weight;
  peeked_.pop_front();
}

void Queue::Ack() { Ack(1); }

void Queue::Ack(std::size_t n) {
  std::lock_guard lock(mu_);
  // What was on its way when its file was discarded was handed out first.
  for (; n > 0 && !owed_.empty(); --n) owed_.pop_front();
  if (peeked_.empty() || n == 0) return;
  for (std::size_t i = 0; i < n && !peeked_.empty(); ++i) AckLocked();
  SaveCursor();
  Recount();
}

Stats Queue::Stats() {
  std::lock_guard lock(mu_);
  Recount();
  return stats_;
}

std::int64_t Queue::Len() {
  std::lock_guard lock(mu_);
  Recount();
  return stats_.records;
}

Discards Queue::Discarded() {
  std::lock_guard lock(mu_);
  return discards_;
}

void Queue::Shrink() {
  std::lock_guard lock(mu_);
  if (peeked_.empty()) std::deque<Held>().swap(peeked_);
}

void Queue::Close() {
  std::lock_guard lock(mu_);
  SettleOwed();
  SaveCursor();
  if (w_ >= 0) ::fsync(w_);
  CloseWrite();
  CloseRead();
}

}  // namespace tarveloquin::storeforward
