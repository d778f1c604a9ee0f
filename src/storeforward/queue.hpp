// The disk buffer of one destination: a bounded first-in-first-out queue of opaque, time-stamped
// byte records kept in segment files, which survives a restart of the process.
//
// Files in the queue's folder (0700):
//   seg-NNNNNNNNNN.q  segment files (0600), only ever appended to; each a plain sequence of records
//                     [4-byte big-endian length N][8-byte big-endian signed Unix milliseconds][N
//                     bytes]
//   cursor            "<head segment> <read offset> <records consumed>" (0600), rewritten in place
//
// Delivery is at least once: the cursor is saved at every acknowledgement and at Close, so after an
// abrupt end only what was handed out and not yet acknowledged is offered again. It is rewritten in
// place and never made shorter (a shorter text is padded with leading zeros), so an end between
// two writes cannot leave a cursor that mixes old and new digits.
//
// A record may stand for several messages (a batch a destination sends as one): the queue asks its
// weigher, given the first bytes of a record, how many, so that what it discards unread is told in
// messages (Discarded) while its Stats count records.
//
// At Open a segment damaged while the process was stopped is read as far as it can be: past a
// damaged header the scan looks for the next place from which whole records run to the end of the
// file, keeps them (the file is rewritten without the damaged bytes), and notes what was lost
// (StartLosses).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"

namespace tarveloquin::storeforward {

// The refusal of a full queue under a policy other than "drop-oldest"; test with base::Is.
inline constexpr base::ErrorKind kFull{"store and forward buffer is full"};
// The error Push returns for kFull.
base::Error ErrFull();
// The refusal of a record larger than the whole buffer or than a scan accepts: the record's own
// fault, not the disk's.
inline constexpr base::ErrorKind kTooLarge{"record too large"};

inline constexpr std::int64_t kDefaultMaxBytes = 52'428'800;  // 50 MiB
inline constexpr std::int64_t kDefaultSegmentSize = 1'048'576;
inline constexpr std::int64_t kMinSegmentSize = 4096;
// A record length above this is read as damage when a segment is scanned, so Push refuses it.
inline constexpr std::int64_t kMaxRecordData = 16'777'216;
inline constexpr std::int64_t kHeaderSize = 12;
// The bytes of a record's data that its weigher sees.
inline constexpr std::size_t kWeighPrefix = 40;
// Failed reads of one record before its segment is given up (counted as dropped).
inline constexpr int kMaxReadFailures = 3;

// The limits of one queue; 0 or below means "not set".
struct Options {
  std::int64_t maxBytes = 0;     // unconsumed bytes, headers included; not set: 50 MiB
  std::int64_t maxRecords = 0;   // unconsumed records; not set: no limit
  base::Duration maxAge{0};      // older records are discarded unread; not set: no age limit
  std::string overflow;          // "drop-oldest" (also when empty), "stop-buffering", "alarm"
  std::int64_t segmentSize = 0;  // not set: 1 MiB; at most max(maxBytes/2, 4096)
};

// The limits after the defaults are applied.
Options WithDefaults(Options opts);

struct Stats {
  std::int64_t records = 0;   // not yet consumed
  std::int64_t bytes = 0;     // of the records not yet consumed, headers included
  std::int64_t dropped = 0;   // discarded unread by "drop-oldest" or an unreadable segment
  std::int64_t expired = 0;   // discarded unread for their age
  std::int64_t rejected = 0;  // refused by Push
  bool overflowed = false;    // set by a refusal for lack of room, cleared by the next Push
  std::int64_t oldestMs = 0;  // age of the head segment's first record; 0 without a segment
};
base::Json ToJson(const Stats& s);

// The messages a queue discarded unread since it was opened, by why (records weighed by the
// weigher; with none set, the three add up to Stats' dropped and expired).
struct Discards {
  std::int64_t oldest = 0;      // under "drop-oldest", to make room for a new record
  std::int64_t expired = 0;     // older than the age limit
  std::int64_t unreadable = 0;  // their segment file could not be read
};

// How many messages a record stands for, from the first kWeighPrefix bytes of its data (fewer
// when the record is shorter); at least 1.
using Weigher = std::function<std::int64_t(std::string_view prefix)>;

// A segment file that Open found damaged: what of it could not be kept.
struct StartLoss {
  std::string file;       // the file's name in the queue's folder
  std::string reason;     // what was wrong with it
  std::int64_t lost = 0;  // messages lost, as far as they can be told (at least 1)
};

// One record handed out by Peek.
struct Record {
  std::string data;
  base::Time time;
  std::int64_t weight = 1;  // messages it stands for
};

// One open queue. Every operation may be called from any task; each holds the queue's one lock
// for its whole duration, file operations included, and calls nothing outside the queue.
class Queue {
 public:
  // Applies the defaults, creates the folder (0700, parents included) and loads what is on disk:
  // damaged tails of segments are cut, segments without a complete record deleted, and a cursor
  // that fits the head segment taken. The only failure is the folder's creation. `clock` must
  // outlive the queue.
  static base::Result<std::unique_ptr<Queue>> Open(const std::filesystem::path& dir, Options opts,
                                                   base::Clock& clock = base::SystemClock());
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends one record with one write call (no flush). Refuses a record larger than the whole
  // buffer or than a scan accepts (kTooLarge), and, when full under a refusing policy, fails with
  // ErrFull; under "drop-oldest" it deletes the oldest segments until the record fits. Every
  // refusal and every failure to create or write a segment counts in `rejected`.
  base::Status Push(std::string_view data, base::Time time);

  // The oldest record not yet consumed and not expired; the same one again until Ack.
  std::optional<Record> Peek();
  // Up to `max` of the oldest records not yet consumed, in order, the first as Peek gives it; the
  // same ones again until acknowledged. A run stays within one segment file and ends before a
  // record that has expired or cannot be read now (the next run begins with it).
  std::vector<Record> PeekRun(std::size_t max);
  // Consumes the oldest record handed out by Peek or PeekRun; nothing without one.
  void Ack();
  // Consumes the `n` oldest records handed out (at most as many as were handed out).
  void Ack(std::size_t n);

  // Sets how records are weighed, and weighs what is on disk already. Call before the queue is
  // used by more than one task.
  void SetWeigher(Weigher weigher);
  // The damaged segment files Open found, with what was lost of each.
  std::vector<StartLoss> StartLosses();

  storeforward::Stats Stats();
  std::int64_t Len();
  // What was discarded unread so far; cheap, for a caller that tells every loss.
  storeforward::Discards Discarded();
  // Gives back the memory the records handed out held once none is held; for after a burst.
  void Shrink();

  // Saves the cursor, flushes the append file to disk and closes the files. Harmless twice.
  void Close();

 private:
  struct Segment {
    std::int64_t seq = 0;
    std::filesystem::path path;
    std::int64_t size = 0;     // bytes of complete records
    std::int64_t records = 0;  // complete records, consumed ones included
    std::int64_t first = 0;    // time stamps (Unix milliseconds) of the first and last record
    std::int64_t last = 0;
    std::int64_t messages = 0;  // the records' weights
  };
  struct Held {
    std::string data;
    std::int64_t ms = 0;
    std::int64_t length = 0;  // with header
    std::int64_t weight = 1;
  };

  Queue(std::filesystem::path dir, Options opts, base::Clock& clock);
  // Checks one segment file: cuts a damaged or torn tail, and keeps the records found past damage
  // inside it (rewriting the file without the damaged bytes). False when the file cannot be
  // opened or cut. `loss` tells what was lost to damage, if anything (lost 0: nothing).
  static bool Scan(Segment& seg, StartLoss& loss);
  std::int64_t Weigh(std::string_view data) const;
  // The weight of the records of `seg` from byte `from` on, `count` of them at most (-1: all),
  // read from the file; the number of records when it cannot be read.
  std::int64_t WeighFile(const Segment& seg, std::int64_t from, std::int64_t count) const;
  void LoadCursor();
  void SaveCursor();
  std::filesystem::path CursorPath() const { return dir_ / "cursor"; }
  void Recount();
  // Deletes the head segment, counting its unconsumed records in `counter` and their weight in
  // `messages`.
  void DropHead(std::int64_t& counter, std::int64_t& messages);
  // Drop-oldest: the head file goes; what of it was handed out is owed_ until the sender says.
  void DropOldest();
  // Counts what was owed and not acknowledged before this read as dropped.
  void SettleOwed();
  // DropHead for a head segment that cannot be read, counted in dropped and unreadable_.
  void DropUnreadable();
  // Makes the oldest record not yet consumed and not expired the first of peeked_; false when
  // there is none (or it cannot be read now).
  bool PeekLocked();
  // The record at `off` of the head segment (open as r_), which ends at `end`; none when it
  // cannot be read.
  std::optional<Held> ReadHeld(std::int64_t off, std::int64_t end) const;
  void AckLocked();
  bool Full(std::int64_t length) const;
  bool Older(std::int64_t ms) const;
  void CloseWrite();
  void CloseRead();

  // Set at construction.
  const std::filesystem::path dir_;
  const Options opts_;
  base::Clock& clock_;

  std::mutex mu_;
  // Guarded by mu_.
  std::vector<Segment> segs_;  // oldest first; the last one receives new records
  std::int64_t nextSeq_ = 0;
  int w_ = -1;  // the last segment, open for appending
  int r_ = -1;  // the head segment, open for reading
  std::int64_t rOff_ = 0;
  std::int64_t rSkip_ = 0;
  std::int64_t rWeight_ = 0;   // the weight of the rSkip_ records
  std::size_t cursorLen_ = 0;  // the cursor file's length; 0: not known
  Weigher weigher_;
  std::vector<StartLoss> startLosses_;
  std::deque<Held> peeked_;  // handed out and not yet consumed, from rOff_ on, in order
  // The weights of records handed out whose file drop-oldest discarded while they were on their
  // way: an acknowledgement says they arrived; the next read finds the rest lost.
  std::deque<std::int64_t> owed_;
  int readFailures_ = 0;
  storeforward::Stats stats_;
  std::int64_t unreadable_ = 0;      // of stats_.dropped
  storeforward::Discards discards_;  // in messages
};

}  // namespace tarveloquin::storeforward
