#include "protocols/wits0/records.hpp"

#include <charconv>
#include <memory>

#include "base/text.hpp"

namespace tarveloquin::protocols::wits0 {
namespace {

std::string_view TrimWitsLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return base::TrimSpace(s);
}

bool WitsNumber(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

base::Error WitsLineTooLong() {
  return base::Errorf("wits0: line longer than {} bytes", kMaxLine).WithKind(kLineTooLong);
}

}  // namespace

base::Result<Item> ParseLine(std::string_view line) {
  const std::string_view s = TrimWitsLine(line);
  if (s.size() < 4) {
    return base::Failf("wits0: line {} is shorter than the 4-digit code", base::Quote(line));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return base::Failf("wits0: {} is not a four-digit record/item code",
                         base::Quote(s.substr(0, 4)));
    }
  }
  Item it{.code = std::string(s.substr(0, 4)),
          .record = (s[0] - '0') * 10 + (s[1] - '0'),
          .item = (s[2] - '0') * 10 + (s[3] - '0'),
          .raw = std::string(base::TrimSpace(s.substr(4)))};
  double v = 0;
  if (WitsNumber(it.raw, v)) {
    it.value = v;
    it.isNum = true;
  }
  return it;
}

base::Status RecordScanner::Line(std::string_view raw) {
  const std::string_view line = TrimWitsLine(raw);
  if (line.empty()) return {};
  if (line.starts_with("&&")) {
    open_ = true;
    record_.clear();
    recordBytes_ = 0;
    return {};
  }
  if (line.starts_with("!!")) {
    if (!open_) return {};
    open_ = false;
    Record done = std::move(record_);
    record_.clear();
    recordBytes_ = 0;
    if (onRecord_) onRecord_(std::move(done));
    return {};
  }
  if (!open_) return {};
  auto it = ParseLine(line);
  if (!it) return {};
  recordBytes_ += sizeof(Item) + line.size();
  if (recordBytes_ > kMaxRecord) {
    return base::Fail(
        base::Errorf("wits0: a record of more than {} bytes without \"!!\"", kMaxRecord)
            .WithKind(kRecordTooLong));
  }
  record_.push_back(std::move(*it));
  return {};
}

base::Status RecordScanner::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      if (partial_.size() + chunk.size() > kMaxLine) {
        return base::Fail(WitsLineTooLong());
      }
      partial_.append(chunk);
      return {};
    }
    if (partial_.empty()) {
      if (lf > kMaxLine) {
        return base::Fail(WitsLineTooLong());
      }
      if (auto st = Line(chunk.substr(0, lf)); !st) return st;
    } else {
      if (partial_.size() + lf > kMaxLine) {
        return base::Fail(WitsLineTooLong());
      }
      partial_.append(chunk.substr(0, lf));
      auto st = Line(partial_);
      partial_.clear();
      if (!st) return st;
    }
    chunk.remove_prefix(lf + 1);
  }
  return {};
}

void RecordScanner::End() {
  if (!partial_.empty()) {
    (void)Line(partial_);  // the record it might grow is dropped just below
    partial_.clear();
  }
  open_ = false;
  record_.clear();
  recordBytes_ = 0;
}

base::Status ScanRecords(const ReadChunk& read, const RecordScanner::OnRecord& onRecord) {
  RecordScanner scanner(onRecord);
  auto buf = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    auto n = read(buf.get(), kReadChunk);
    if (!n) return base::Fail(std::move(n.error()));
    if (*n == 0) {
      scanner.End();
      return {};
    }
    if (auto st = scanner.Feed(std::string_view(buf.get(), *n)); !st) return st;
  }
}

}  // namespace tarveloquin::protocols::wits0
