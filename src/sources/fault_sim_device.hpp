// A simulated device for the fault simulation (fault_sim_test.cpp): it answers the generic poller's
// reads on a fake clock and misbehaves as a schedule of faults says, each fault from its start to
// its end. One device per path: one tag per request, a many-tag read, batches of a few tags, and
// blocks of neighbouring tags that one refused address fails as a whole.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "sources/answered.hpp"
#include "sources/faults.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::sources::sim {

using std::chrono::milliseconds;

enum class Path { kOneTag, kManyTag, kBatch, kBlocks };

inline const char* NameOf(Path p) {
  switch (p) {
    case Path::kOneTag:
      return "one-tag";
    case Path::kManyTag:
      return "many-tag";
    case Path::kBatch:
      return "batch";
    case Path::kBlocks:
      return "blocks";
  }
  return "?";
}

enum class Kind {
  // Faults of some tags: a request naming one of them ...
  kTagRefused,  // ... is answered with an error for it (the others answered, the link kept)
  kTagSilent,   // ... is never answered (it times out, the link stays up)
  kTagLate,     // ... is answered after its time-out: the client closes its link
  kTagDrops,    // ... makes the device close the link
  kTagSpoiled,  // ... is answered with a reply that does not parse (the link kept)
  // Faults of the device or its link.
  kDeviceSilent,   // answers nothing, the link stays up
  kEndsEveryLink,  // closes the link after each answer
  kIdleClose,      // ends a link that sat idle for `n` ms (a firewall's idle timer)
  kGarbleNth,      // one answer in `n`, at random, does not parse, whatever it carried
  kRefusesForm,    // refuses requests of several tags as a protocol error
  kRefusesSize,    // refuses requests of more than `n` tags for want of room
  kIgnoresMany,    // never answers a request of several tags
  kLinkLimit,      // closes each link after its `n`th answer (a limit of requests a link)
};

inline const char* NameOf(Kind k) {
  constexpr const char* kNames[] = {
      "tag refused",   "tag silent",      "tag late",   "tag drops link",    "tag spoiled",
      "device silent", "ends every link", "idle close", "garbles every Nth", "refuses form",
      "refuses size",  "ignores many",    "link limit"};
  return kNames[static_cast<int>(k)];
}

inline bool OfTags(Kind k) { return k <= Kind::kTagSpoiled; }
// The link's faults: none of them says anything of a tag, nor of the many-tag form.
inline bool OfLink(Kind k) {
  return k == Kind::kDeviceSilent || k == Kind::kIdleClose || k == Kind::kGarbleNth ||
         k == Kind::kLinkLimit;
}

struct Fault {
  Kind kind;
  base::Duration from, to;  // from the start of the run
  std::vector<int> tags;    // for the tags' faults
  int n = 0;  // kIdleClose: ms idle; kGarbleNth: N; kRefusesSize: most tags; kLinkLimit: answers
};

struct Schedule {
  std::uint64_t seed = 0;
  Path path = Path::kOneTag;
  int tags = 8;
  milliseconds interval{1000};
  std::vector<milliseconds> intervals;  // tag by tag, where set (the first ones); else `interval`
  base::Duration length = std::chrono::minutes(15);
  std::vector<Fault> faults;

  std::string Describe() const {
    std::string out = fmt::format("seed {}: {} path, {} tags every {} ms, {} s", seed, NameOf(path),
                                  tags, interval.count(),
                                  std::chrono::duration_cast<std::chrono::seconds>(length).count());
    for (const Fault& f : faults) {
      out += fmt::format("\n  {:>5} s - {:>5} s  {}",
                         std::chrono::duration_cast<milliseconds>(f.from).count() / 1000.0,
                         std::chrono::duration_cast<milliseconds>(f.to).count() / 1000.0,
                         NameOf(f.kind));
      if (!f.tags.empty()) out += fmt::format(" tags {}", fmt::join(f.tags, ","));
      if (f.n != 0) out += fmt::format(" n={}", f.n);
    }
    return out;
  }
};

inline constexpr milliseconds kTimeout{1000};
inline constexpr milliseconds kRtt{2};
// Tags a batch request carries at most.
inline constexpr std::size_t kBatchOf = 3;
// Neighbouring tags a block carries at most.
inline constexpr std::size_t kBlockOf = 4;

inline base::Error TimedOut() { return base::Error("i/o timeout", &base::kTimeout); }
inline base::Error Closed() {
  return base::Error("connection closed by the device", &base::kLostConnection);
}

// The device: counts what a user's view needs (connections, requests, time-outs) and answers by
// its schedule.
struct Device {
  base::FakeClock& clock;
  const Schedule& schedule;
  base::Instant start;
  int dials = 0;
  int requests = 0;
  int hangs = 0;  // requests left unanswered (time-outs)
  int answers = 0;
  bool faultFree = false;  // the twin: the schedule's faults never happen
  std::mt19937 garble{static_cast<std::uint32_t>(schedule.seed)};  // which answers are spoiled

  base::Duration Now() const { return clock.Steady() - start; }
  const Fault* Active(Kind k) const {
    if (faultFree) return nullptr;
    const base::Duration now = Now();
    for (const Fault& f : schedule.faults) {
      if (f.kind == k && f.from <= now && now < f.to) return &f;
    }
    return nullptr;
  }
  bool Names(Kind k, std::span<const int> tags) const {
    if (faultFree) return false;
    const base::Duration now = Now();
    for (const Fault& f : schedule.faults) {
      if (f.kind != k || now < f.from || now >= f.to) continue;
      for (int t : tags) {
        if (std::ranges::find(f.tags, t) != f.tags.end()) return true;
      }
    }
    return false;
  }
};

// What one request got: each tag's words, or the request's error.
struct Answer {
  std::vector<base::Result<int>> each;
};

class SimConn final : public Conn {
 public:
  explicit SimConn(Device& d) : d_(d) {}
  void Close() override { up_ = false; }
  base::Status Connect(const base::Context&) override {
    ++d_.dials;
    d_.clock.Advance(kRtt);
    up_ = true;
    peerClosed_ = false;
    linkAnswers_ = 0;
    lastAt_ = d_.clock.Steady();
    return {};
  }
  bool Connected() override { return up_; }

  // One request naming `tags`: one result per tag, or the whole request's error.
  base::Result<std::vector<base::Result<int>>> Request(std::span<const int> tags) {
    ++d_.requests;
    const bool several = tags.size() > 1;
    if (const Fault* f = d_.Active(Kind::kIdleClose);
        f && d_.clock.Steady() - lastAt_ >= milliseconds(f->n)) {
      peerClosed_ = true;
    }
    d_.clock.Advance(kRtt);
    lastAt_ = d_.clock.Steady();
    if (peerClosed_) return Lose();
    if (d_.Active(Kind::kDeviceSilent)) return Hang();
    if (several && d_.Active(Kind::kIgnoresMany)) return Hang();
    if (several && d_.Active(Kind::kRefusesForm)) {
      return base::Fail(base::Error("service not supported").WithKind(kManyRefused));
    }
    if (const Fault* f = d_.Active(Kind::kRefusesSize);
        f && tags.size() > static_cast<std::size_t>(f->n)) {
      return base::Fail(base::Error("answer too big").WithKind(kTooBig));
    }
    if (d_.Names(Kind::kTagDrops, tags)) return Lose();
    if (d_.Names(Kind::kTagLate, tags)) {
      d_.clock.Advance(kTimeout);
      ++d_.hangs;
      up_ = false;  // out of step: the client closes its link
      return base::Fail(TimedOut());
    }
    if (d_.Names(Kind::kTagSilent, tags)) return Hang();
    ++d_.answers;
    if (const Fault* f = d_.Active(Kind::kGarbleNth);
        f && d_.garble() % static_cast<unsigned>(f->n) == 0) {
      return Spoiled(several);
    }
    if (d_.Names(Kind::kTagSpoiled, tags)) return Spoiled(several);
    std::vector<base::Result<int>> out;
    for (int t : tags) {
      const std::array<int, 1> one{t};
      if (d_.Names(Kind::kTagRefused, one)) {
        out.emplace_back(std::unexpect, base::Error("address refused by the device"));
      } else {
        out.emplace_back(t);
      }
    }
    if (d_.Active(Kind::kEndsEveryLink)) peerClosed_ = true;
    if (const Fault* f = d_.Active(Kind::kLinkLimit); f && ++linkAnswers_ >= f->n) {
      peerClosed_ = true;
    }
    return out;
  }

  // The kind a reader gives a refusal for want of room.
  static constexpr base::ErrorKind kTooBig{"answer too big"};

 private:
  std::unexpected<base::Error> Hang() {
    d_.clock.Advance(kTimeout);
    ++d_.hangs;
    return std::unexpected(TimedOut());
  }
  std::unexpected<base::Error> Lose() {
    up_ = false;
    return std::unexpected(Closed());
  }
  static std::unexpected<base::Error> Spoiled(bool) {
    return std::unexpected(base::Error("answer does not parse", &kUnreadAnswer));
  }
  Device& d_;
  bool up_ = false;
  bool peerClosed_ = false;
  int linkAnswers_ = 0;
  base::Instant lastAt_{};
};

inline Readings ToReadings(std::vector<base::Result<int>> got) {
  Readings out;
  for (auto& one : got) {
    if (one) {
      out.push_back(Reading(std::vector<std::uint16_t>{static_cast<std::uint16_t>(*one)}));
    } else {
      out.push_back(std::unexpected(one.error()));
    }
  }
  return out;
}

// The protocol of the device on its path. A many-tag reader learns the size the device takes from
// its refusals (`size`); batches and blocks read their parts in turn and keep what earlier parts
// read when a later one loses the link.
inline PolledSpec<int, int> SpecOf(Device& device, Path path, std::shared_ptr<LearntSize> size) {
  PolledSpec<int, int> s;
  s.name = "sim";
  s.dial = [&device](const Configured<int>&) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<SimConn>(device);
  };
  s.parse = [](const project::Tag& t) -> base::Result<int> { return std::stoi(t.source.path); };
  s.read = [](const base::Context&, Conn& c, const int& a) -> base::Result<Reading> {
    const std::array<int, 1> one{a};
    auto got = static_cast<SimConn&>(c).Request(one);
    if (!got) return std::unexpected(got.error());
    auto r = ToReadings(std::move(*got));
    return std::move(r.at(0));
  };
  if (path == Path::kOneTag) return s;
  s.readMany = [path, size](const base::Context&, Conn& c,
                            std::span<const int* const> as) -> base::Result<Readings> {
    auto& conn = static_cast<SimConn&>(c);
    Readings out;
    std::size_t at = 0;
    while (at < as.size()) {
      std::vector<int> part;
      if (path == Path::kManyTag) {
        const std::size_t n = std::min(as.size() - at, size->Size());
        for (std::size_t i = at; i < at + n; ++i) part.push_back(*as[i]);
      } else {
        const std::size_t most = std::min(path == Path::kBatch ? kBatchOf : kBlockOf, size->Size());
        part.push_back(*as[at]);
        // A block covers neighbouring addresses only.
        for (std::size_t i = at + 1; i < as.size() && part.size() < most; ++i) {
          if (path == Path::kBlocks && *as[i] != part.back() + 1) break;
          part.push_back(*as[i]);
        }
      }
      auto got = conn.Request(part);
      if (!got && base::Is(got.error(), SimConn::kTooBig) && part.size() > 1) {
        (void)size->Refused(part.size());
        continue;  // asked again, smaller, within the same call
      }
      if (!got && !c.Connected() && !out.empty()) {
        while (out.size() < as.size()) out.push_back(std::unexpected(got.error()));
        return out;
      }
      if (!got) return std::unexpected(got.error());
      size->Answered(part.size());
      // A block answers one end code for all it covers: one refused address fails the block.
      if (path == Path::kBlocks) {
        auto bad = std::ranges::find_if(*got, [](const base::Result<int>& r) { return !r; });
        if (bad != got->end()) {
          return base::Fail(base::Error(bad->error().Message()).WithKind(kManyFailed));
        }
      }
      for (auto& r : ToReadings(std::move(*got))) out.push_back(std::move(r));
      at += part.size();
    }
    return out;
  };
  return s;
}

}  // namespace tarveloquin::sources::sim
