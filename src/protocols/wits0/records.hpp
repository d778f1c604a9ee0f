// WITS level 0 records: text blocks between a line "&&" and a line "!!", each data line a
// four-digit code (two digits of record, two of item) and a value. The scanner takes the stream
// in chunks as it arrives and hands over every closed record.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::wits0 {

inline constexpr std::size_t kMaxLine = 1 << 20;  // 1 MiB
inline constexpr std::size_t kReadChunk = 64 * 1024;
inline constexpr base::ErrorKind kLineTooLong{"line too long"};
// What an open record may hold (its lines' text and each item's own size) before a "!!": a
// record that never closes would otherwise grow without end.
inline constexpr std::size_t kMaxRecord = 4 << 20;  // 4 MiB
inline constexpr base::ErrorKind kRecordTooLong{"record too long"};

// One value line.
struct Item {
  std::string code;  // the four digits
  int record = 0;
  int item = 0;
  std::string raw;   // the value text
  double value = 0;  // the number when isNum, else 0
  bool isNum = false;

  bool operator==(const Item&) const = default;
};

using Record = std::vector<Item>;

// "0108  1234.5" as code 0108, record 1, item 8, raw "1234.5", a number. Line ends and blanks
// around the text are dropped. "wits0: line \"01\" is shorter than the 4-digit code",
// "wits0: \"01a8\" is not a four-digit record/item code".
base::Result<Item> ParseLine(std::string_view line);

// Lines split at line feeds (a carriage return before one belongs to the line end), trimmed;
// empty lines skipped. "&&" opens a record (dropping an open one), "!!" closes an open one and
// hands it over, lines that parse inside a record are its items, others are skipped.
class RecordScanner {
 public:
  using OnRecord = std::function<void(Record&&)>;
  explicit RecordScanner(OnRecord onRecord) : onRecord_(std::move(onRecord)) {}

  // The next bytes of the stream. A line past 1 MiB fails with kLineTooLong ("wits0: line longer
  // than 1048576 bytes"), an open record past 4 MiB with kRecordTooLong ("wits0: a record of
  // more than 4194304 bytes without \"!!\""); the scanner is then spent.
  base::Status Feed(std::string_view chunk);
  // The end of the stream: a last line without a line feed counts; an open record is dropped.
  void End();

 private:
  base::Status Line(std::string_view line);

  OnRecord onRecord_;
  std::string partial_;  // the start of a line whose end has not arrived
  bool open_ = false;
  Record record_;
  std::size_t recordBytes_ = 0;  // what record_ holds, counted against kMaxRecord
};

// Reads the stream to its end with `read` (a result of 0 is the end) in chunks of 64 KiB and
// hands over each record. A read error, a line past 1 MiB or a record past 4 MiB ends it with that
// error.
using ReadChunk = std::function<base::Result<std::size_t>(char* buf, std::size_t size)>;
base::Status ScanRecords(const ReadChunk& read, const RecordScanner::OnRecord& onRecord);

}  // namespace tarveloquin::protocols::wits0
