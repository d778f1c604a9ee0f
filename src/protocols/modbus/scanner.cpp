#include "protocols/modbus/scanner.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/record.hpp"
#include "base/text.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

namespace record = base::record;

constexpr std::string_view kOk = "ok";
constexpr std::string_view kIllegal = "illegal-address";
constexpr std::string_view kException = "exception";
constexpr std::string_view kTimedOut = "timeout";
constexpr int kFailuresInARow = 3;

constexpr auto kScanConfigFields = std::tuple{
    record::Always("registerType", &ScanConfig::registerType),
    record::Always("start", &ScanConfig::start),
    record::Always("end", &ScanConfig::end),
    record::Always("batchSize", &ScanConfig::batchSize),
    record::Always("timeoutMs", &ScanConfig::timeoutMs),
    record::Always("retries", &ScanConfig::retries),
    record::Always("mode", &ScanConfig::mode),
    record::Always("unitId", &ScanConfig::unitId),
};

constexpr auto kScanBlockFields = std::tuple{
    record::Always("start", &ScanBlock::start),   record::Always("count", &ScanBlock::count),
    record::Always("status", &ScanBlock::status), record::IfSet("exception", &ScanBlock::exception),
    record::IfSet("values", &ScanBlock::values),
};

constexpr auto kScanProgressFields = std::tuple{
    record::Always("total", &ScanProgress::total),
    record::Always("done", &ScanProgress::done),
    record::Always("valid", &ScanProgress::valid),
    record::Always("requests", &ScanProgress::requests),
    record::Always("timeouts", &ScanProgress::timeouts),
};

enum class Mode { kQuick, kBalanced, kDeep };

int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// What a device said to one read that did not end the scan.
struct Answer {
  std::string_view status;
  int exception = 0;
};

struct Cell {
  std::string_view status;
  std::uint16_t value = 0;
  int exception = 0;
};

// The state of one scan, owned by the task that runs Scan.
class Scanner {
 public:
  Scanner(const base::Context& ctx, Bus& bus, ScanConfig cfg, std::uint8_t function, Mode mode,
          RequestOptions opts, const ScanProgressFn& onProgress)
      : ctx_(ctx),
        bus_(bus),
        cfg_(std::move(cfg)),
        function_(function),
        mode_(mode),
        opts_(opts),
        onProgress_(onProgress) {
    progress_.total = std::int64_t{cfg_.end} - cfg_.start + 1;
  }

  std::optional<Error> FirstPass() {
    for (std::int64_t first = cfg_.start; first <= cfg_.end; first += cfg_.batchSize) {
      const int count =
          static_cast<int>(std::min<std::int64_t>(cfg_.batchSize, cfg_.end - first + 1));
      if (auto err = Block(static_cast<int>(first), count, 0)) return err;
    }
    return std::nullopt;
  }

  std::optional<Error> RefineEdges();
  std::vector<ScanBlock> Consolidate() const;
  const ScanProgress& Progress() const { return progress_; }

 private:
  Result<Answer> Read(int start, int count, bool counts);
  std::optional<Error> Block(int start, int count, int depth);
  void Record(int start, int count, std::string_view status, int exception,
              const std::vector<std::uint16_t>& values, bool counts);
  std::string_view StatusAt(int address) const {
    auto it = cells_.find(address);
    return it == cells_.end() ? std::string_view() : it->second.status;
  }

  const base::Context& ctx_;
  Bus& bus_;
  const ScanConfig cfg_;
  const std::uint8_t function_;
  const Mode mode_;
  const RequestOptions opts_;
  std::map<int, Cell> cells_;  // an address without a cell is not settled
  ScanProgress progress_;
  int failuresInRow_ = 0;
  const ScanProgressFn& onProgress_;
};

Result<Answer> Scanner::Read(int start, int count, bool counts) {
  const Error stopped{ErrorKind::kClosed, 0, "scan stopped"};
  if (ctx_.Done()) return std::unexpected(stopped);
  ++progress_.requests;
  ReadReply reply =
      bus_.Read(ctx_, static_cast<std::uint8_t>(cfg_.unitId), function_, start, count, opts_);
  if (reply.Ok()) {
    failuresInRow_ = 0;
    Record(start, count, kOk, 0, reply.values, counts);
    return Answer{kOk, 0};
  }
  const Error& err = *reply.error;
  switch (err.kind) {
    case ErrorKind::kException:
      failuresInRow_ = 0;
      if (err.exception == 0x01) {
        return Failk(ErrorKind::kException,
                     "the device does not support FC{:02d}: exception 01 Illegal Function",
                     function_);
      }
      if (err.exception == 0x02 || err.exception == 0x03) return Answer{kIllegal, err.exception};
      return Answer{kException, err.exception};
    case ErrorKind::kTimeout:
    case ErrorKind::kCrc:
      ++progress_.timeouts;
      if (++failuresInRow_ < kFailuresInARow) return Answer{kTimedOut, 0};
      Record(start, count, kTimedOut, 0, {}, counts);
      return Failk(ErrorKind::kTimeout,
                   "scan stopped: the device did not answer 3 requests in a row");
    default:
      // A request cut short by the stop is the stop, not a fault of the link.
      if (ctx_.Done()) return std::unexpected(stopped);
      return std::unexpected(err);
  }
}

std::optional<Error> Scanner::Block(int start, int count, int depth) {
  auto answer = Read(start, count, true);
  if (!answer) return answer.error();
  if (answer->status == kOk) return std::nullopt;

  int size = 0;
  const bool splits =
      answer->status == kIllegal || (answer->status == kException && mode_ == Mode::kDeep);
  if (count > 1 && splits) {
    if (mode_ == Mode::kQuick) {
      size = depth == 0 ? CeilDiv(count, 5) : 0;
    } else if (count > 25) {
      size = CeilDiv(count, 5);
    } else if (count > 5) {
      size = 5;
    } else {
      size = mode_ == Mode::kDeep ? 1 : 0;
    }
  }
  if (size > 0) {
    for (int first = start; first < start + count; first += size) {
      if (auto err = Block(first, std::min(size, start + count - first), depth + 1)) return err;
    }
    return std::nullopt;
  }
  Record(start, count, answer->status, answer->exception, {}, true);
  // A refused small range may still begin with a readable address.
  if (mode_ == Mode::kBalanced && answer->status == kIllegal && count > 1) {
    if (auto first = Read(start, 1, false); !first) return first.error();
  }
  return std::nullopt;
}

void Scanner::Record(int start, int count, std::string_view status, int exception,
                     const std::vector<std::uint16_t>& values, bool counts) {
  for (int i = 0; i < count; ++i) {
    const int address = start + i;
    auto it = cells_.find(address);
    // A successful read is never downgraded.
    if (it != cells_.end() && it->second.status == kOk && status != kOk) continue;
    if (status == kOk && (it == cells_.end() || it->second.status != kOk)) ++progress_.valid;
    const auto at = static_cast<std::size_t>(i);
    cells_[address] = Cell{status, at < values.size() ? values[at] : std::uint16_t{0}, exception};
  }
  if (counts) progress_.done = std::min(progress_.done + count, progress_.total);
  if (onProgress_) {
    onProgress_(start, count, status, exception,
                status == kOk ? values : std::vector<std::uint16_t>{}, progress_);
  }
}

std::optional<Error> Scanner::RefineEdges() {
  const int limit = mode_ == Mode::kBalanced ? 5 : CeilDiv(cfg_.batchSize, 5);
  struct Edge {
    int from;
    int step;
  };
  std::vector<Edge> edges;
  for (int a = cfg_.start; a <= cfg_.end; ++a) {
    if (StatusAt(a) != kOk) continue;
    if (a + 1 <= cfg_.end && StatusAt(a + 1) == kIllegal) edges.push_back({a + 1, +1});
    if (a - 1 >= cfg_.start && StatusAt(a - 1) == kIllegal) edges.push_back({a - 1, -1});
  }
  for (const Edge& edge : edges) {
    int steps = 0;
    for (int a = edge.from;
         steps < limit && a >= cfg_.start && a <= cfg_.end && StatusAt(a) == kIllegal;
         a += edge.step) {
      auto answer = Read(a, 1, false);
      if (!answer) return answer.error();
      if (answer->status != kOk) break;
      ++steps;
    }
  }
  return std::nullopt;
}

std::vector<ScanBlock> Scanner::Consolidate() const {
  std::vector<ScanBlock> blocks;
  bool open = false;
  for (int a = cfg_.start; a <= cfg_.end; ++a) {
    auto it = cells_.find(a);
    if (it == cells_.end()) {
      open = false;
      continue;
    }
    const Cell& cell = it->second;
    if (open) {
      ScanBlock& b = blocks.back();
      if (b.start + b.count == a && b.status == cell.status && b.exception == cell.exception) {
        ++b.count;
        if (cell.status == kOk) b.values.push_back(cell.value);
        continue;
      }
    }
    ScanBlock b{
        .start = a, .count = 1, .status = std::string(cell.status), .exception = cell.exception};
    if (cell.status == kOk) b.values.push_back(cell.value);
    blocks.push_back(std::move(b));
    open = true;
  }
  return blocks;
}

}  // namespace

base::Json ToJson(const ScanConfig& cfg) { return record::Write(cfg, kScanConfigFields); }
base::Status FromJson(const base::Json& j, std::string path, ScanConfig& out) {
  return record::Read(j, std::move(path), out, kScanConfigFields);
}
base::Json ToJson(const ScanBlock& b) { return record::Write(b, kScanBlockFields); }
base::Json ToJson(const ScanProgress& p) { return record::Write(p, kScanProgressFields); }

ScanResult Scan(const base::Context& ctx, Bus& bus, const ScanConfig& given,
                base::Duration minInterval, const ScanProgressFn& onProgress) {
  ScanResult out;
  const std::string& type = given.registerType;
  std::uint8_t function = 0;
  if (type == "coil") {
    function = 1;
  } else if (type == "discrete") {
    function = 2;
  } else if (type == "holding") {
    function = 3;
  } else if (type == "input") {
    function = 4;
  } else {
    out.error = Error{ErrorKind::kInvalid, 0, "unknown register type " + base::Quote(type)};
    return out;
  }
  if (given.start < 0 || given.end > 65535 || given.end < given.start) {
    out.error = Error{ErrorKind::kInvalid, 0, "address range must be within 0-65535"};
    return out;
  }
  ScanConfig cfg = given;
  cfg.batchSize = std::clamp(cfg.batchSize, 1, ReadLimit(function));
  cfg.timeoutMs = std::clamp(cfg.timeoutMs, 50, 60000);
  cfg.retries = std::clamp(cfg.retries, 0, 5);
  Mode mode = Mode::kBalanced;
  if (cfg.mode == "quick") {
    mode = Mode::kQuick;
  } else if (cfg.mode == "deep") {
    mode = Mode::kDeep;
  }
  const RequestOptions opts{.timeout = std::chrono::milliseconds(cfg.timeoutMs),
                            .retries = cfg.retries,
                            .minInterval = minInterval};
  Scanner scanner(ctx, bus, cfg, function, mode, opts, onProgress);
  out.error = scanner.FirstPass();
  if (!out.error && mode != Mode::kDeep) out.error = scanner.RefineEdges();
  out.blocks = scanner.Consolidate();
  out.progress = scanner.Progress();
  return out;
}

}  // namespace tarveloquin::protocols::modbus
