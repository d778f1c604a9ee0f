#include "support/canopen_node.hpp"

#include <algorithm>
#include <chrono>

namespace tarveloquin::testing {

using namespace std::chrono_literals;
namespace canopen = protocols::canopen;

namespace {

constexpr std::uint32_t kNoObject = 0x06020000;
constexpr std::uint32_t kWriteOnly = 0x06010001;
constexpr std::uint32_t kReadOnly = 0x06010002;
constexpr std::uint32_t kToggle = 0x05030000;
constexpr std::uint32_t kBadCommand = 0x05040001;
constexpr std::uint32_t kLengthMismatch = 0x06070010;

CanopenNode::Bytes NodeAbort(std::uint16_t index, std::uint8_t subindex, std::uint32_t code) {
  return {0x80,
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          subindex,
          static_cast<std::uint8_t>(code),
          static_cast<std::uint8_t>(code >> 8),
          static_cast<std::uint8_t>(code >> 16),
          static_cast<std::uint8_t>(code >> 24)};
}

CanopenNode::Bytes NodeAnswer(std::uint8_t command, std::uint16_t index, std::uint8_t subindex) {
  return {command,
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          subindex,
          0,
          0,
          0,
          0};
}

}  // namespace

CanopenNode::CanopenNode(canopen::MemBus& bus, int id) : id_(id), port_(bus.Attach()) {
  task_.emplace("canopen node", [this](const base::Context& ctx) { Serve(ctx); });
}

CanopenNode::~CanopenNode() {
  (void)port_->Close();
  task_.reset();
}

void CanopenNode::Set(std::uint16_t index, std::uint8_t subindex, Bytes value, Access access) {
  std::lock_guard lock(mu_);
  Object& obj = objects_[{index, subindex}];
  obj.value = std::move(value);
  obj.access = access;
}

std::optional<CanopenNode::Bytes> CanopenNode::Get(std::uint16_t index,
                                                   std::uint8_t subindex) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find({index, subindex});
  if (it == objects_.end()) return std::nullopt;
  return it->second.value;
}

void CanopenNode::AbortWith(std::uint16_t index, std::uint8_t subindex, std::uint32_t code) {
  std::lock_guard lock(mu_);
  objects_[{index, subindex}].abort = code;
}

void CanopenNode::Silent(bool on) {
  std::lock_guard lock(mu_);
  silent_ = on;
}

void CanopenNode::HoldAnswers(bool on) {
  std::lock_guard lock(mu_);
  hold_ = on;
}

void CanopenNode::ReleaseHeld() {
  std::vector<Bytes> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (const Bytes& answer : held) Reply(answer);
}

void CanopenNode::AnnounceSize(std::uint16_t index, std::uint8_t subindex,
                               std::optional<std::uint32_t> size) {
  std::lock_guard lock(mu_);
  objects_[{index, subindex}].announce = size;
}

void CanopenNode::ExpeditedWithoutSize(bool on) {
  std::lock_guard lock(mu_);
  noSize_ = on;
}

void CanopenNode::BreakToggleAt(int n) {
  std::lock_guard lock(mu_);
  breakToggleAt_ = n;
}

void CanopenNode::Endless(std::uint16_t index, std::uint8_t subindex) {
  std::lock_guard lock(mu_);
  objects_[{index, subindex}].endless = true;
}

void CanopenNode::Heartbeat(std::uint8_t state) {
  const std::uint8_t data[1] = {state};
  SendRaw(0x700 + static_cast<std::uint32_t>(id_), data);
}

void CanopenNode::SendEmergency(std::uint16_t code, std::uint8_t reg,
                                std::span<const std::uint8_t> extra) {
  Bytes data = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), reg};
  data.insert(data.end(), extra.begin(), extra.end());
  SendRaw(0x080 + static_cast<std::uint32_t>(id_), data);
}

void CanopenNode::SendTPDO(int number, std::span<const std::uint8_t> data) {
  SendRaw(static_cast<std::uint32_t>(0x080 + number * 0x100 + id_), data);
}

void CanopenNode::SendRaw(std::uint32_t id, std::span<const std::uint8_t> data) {
  (void)port_->Send(canopen::MakeFrame(id, data));
}

std::vector<CanopenNode::Bytes> CanopenNode::Requests() const {
  std::lock_guard lock(mu_);
  std::vector<Bytes> out;
  for (const Frame& f : heard_) {
    if (f.id == 0x600 + static_cast<std::uint32_t>(id_)) {
      out.emplace_back(f.Payload().begin(), f.Payload().end());
    }
  }
  return out;
}

std::vector<CanopenNode::Frame> CanopenNode::Heard() const {
  std::lock_guard lock(mu_);
  return heard_;
}

bool CanopenNode::WaitHeard(std::size_t n) const {
  std::unique_lock lock(mu_);
  return heardCv_.wait_for(lock, 10s, [&] { return heard_.size() >= n; });
}

void CanopenNode::Reply(const Bytes& answer) {
  SendRaw(0x580 + static_cast<std::uint32_t>(id_), answer);
}

void CanopenNode::Serve(const base::Context& ctx) {
  while (!ctx.Err()) {
    auto got = port_->Receive(ctx, 1h);
    if (!got) {
      if (base::Is(got.error(), canopen::kNoFrame)) continue;
      return;
    }
    std::optional<Bytes> answer;
    {
      std::lock_guard lock(mu_);
      heard_.push_back(*got);
      if (got->id == 0x600 + static_cast<std::uint32_t>(id_) && !silent_) {
        answer = Answer(got->Payload());
        if (answer && hold_) {
          held_.push_back(*answer);
          answer.reset();
        }
      }
    }
    heardCv_.notify_all();
    if (answer) Reply(*answer);
  }
}

std::optional<CanopenNode::Bytes> CanopenNode::Answer(std::span<const std::uint8_t> req) {
  if (req.size() < 8) return std::nullopt;
  const std::uint8_t c = req[0];
  const std::uint16_t index = static_cast<std::uint16_t>(req[1] | req[2] << 8);
  const std::uint8_t subindex = req[3];
  const std::uint8_t toggle = (c >> 4) & 1;
  switch (c >> 5) {
    case 2: {  // upload initiate
      transfer_.reset();
      auto it = objects_.find({index, subindex});
      if (it == objects_.end()) return NodeAbort(index, subindex, kNoObject);
      const Object& obj = it->second;
      if (obj.abort) return NodeAbort(index, subindex, *obj.abort);
      if (obj.access == Access::kWriteOnly) return NodeAbort(index, subindex, kWriteOnly);
      const std::size_t n = obj.value.size();
      if (!obj.endless && n >= 1 && n <= 4) {
        Bytes answer = NodeAnswer(noSize_ ? 0x42 : static_cast<std::uint8_t>(0x43 | (4 - n) << 2),
                                  index, subindex);
        std::copy(obj.value.begin(), obj.value.end(), answer.begin() + 4);
        return answer;
      }
      const std::optional<std::uint32_t> size =
          obj.announce ? *obj.announce
                       : std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
      Bytes answer = NodeAnswer(size ? 0x41 : 0x40, index, subindex);
      if (size) {
        for (int i = 0; i < 4; ++i) answer[4 + i] = static_cast<std::uint8_t>(*size >> (8 * i));
      }
      transfer_ = Segmented{true, index, subindex, obj.value, 0, 0, std::nullopt, 0, obj.endless};
      return answer;
    }
    case 3: {  // upload segment
      if (!transfer_ || !transfer_->upload) return NodeAbort(0, 0, kBadCommand);
      Segmented& t = *transfer_;
      if (toggle != t.toggle) {
        Bytes answer = NodeAbort(t.index, t.subindex, kToggle);
        transfer_.reset();
        return answer;
      }
      const std::size_t left = t.endless ? 8 : t.data.size() - t.offset;
      const std::size_t n = std::min<std::size_t>(left, 7);
      const bool last = left <= 7;
      ++t.answered;
      const std::uint8_t sent = t.answered == breakToggleAt_ ? toggle ^ 1 : toggle;
      Bytes answer(8, 0);
      answer[0] = static_cast<std::uint8_t>(sent << 4 | (7 - n) << 1 | (last ? 1 : 0));
      if (!t.endless) {
        std::copy_n(t.data.begin() + static_cast<std::ptrdiff_t>(t.offset), n, answer.begin() + 1);
        t.offset += n;
      }
      t.toggle ^= 1;
      if (last) transfer_.reset();
      return answer;
    }
    case 1: {  // download initiate
      transfer_.reset();
      auto it = objects_.find({index, subindex});
      if (it == objects_.end()) return NodeAbort(index, subindex, kNoObject);
      Object& obj = it->second;
      if (obj.abort) return NodeAbort(index, subindex, *obj.abort);
      if (obj.access == Access::kReadOnly) return NodeAbort(index, subindex, kReadOnly);
      if ((c & 0x02) != 0) {
        const std::size_t n = (c & 0x01) != 0 ? 4 - ((c >> 2) & 3) : 4;
        obj.value.assign(req.begin() + 4, req.begin() + 4 + static_cast<std::ptrdiff_t>(n));
        return NodeAnswer(0x60, index, subindex);
      }
      std::optional<std::uint32_t> size;
      if ((c & 0x01) != 0) {
        size = static_cast<std::uint32_t>(req[4] | req[5] << 8 | req[6] << 16 |
                                          static_cast<std::uint32_t>(req[7]) << 24);
      }
      transfer_ = Segmented{false, index, subindex, {}, 0, 0, size, 0, false};
      return NodeAnswer(0x60, index, subindex);
    }
    case 0: {  // download segment
      if (!transfer_ || transfer_->upload) return NodeAbort(0, 0, kBadCommand);
      Segmented& t = *transfer_;
      if (toggle != t.toggle) {
        Bytes answer = NodeAbort(t.index, t.subindex, kToggle);
        transfer_.reset();
        return answer;
      }
      const std::size_t n = 7 - ((c >> 1) & 7);
      t.data.insert(t.data.end(), req.begin() + 1,
                    req.begin() + 1 + static_cast<std::ptrdiff_t>(n));
      ++t.answered;
      const std::uint8_t sent = t.answered == breakToggleAt_ ? toggle ^ 1 : toggle;
      t.toggle ^= 1;
      if ((c & 0x01) != 0) {
        Segmented done = std::move(t);
        transfer_.reset();
        if (done.size && *done.size != done.data.size()) {
          return NodeAbort(done.index, done.subindex, kLengthMismatch);
        }
        objects_[{done.index, done.subindex}].value = std::move(done.data);
      }
      return Bytes{static_cast<std::uint8_t>(0x20 | sent << 4), 0, 0, 0, 0, 0, 0, 0};
    }
    case 4:  // the client's abort
      transfer_.reset();
      return std::nullopt;
    default:
      return NodeAbort(index, subindex, kBadCommand);
  }
}

}  // namespace tarveloquin::testing
