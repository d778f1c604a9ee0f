// Whether a device answered: the one rule that a connection test, a test read and the run's
// rounds share. It reads the failed exchange's error kinds (never its text): a client that gives
// a failure no kind says by that that the device answered it (a refusal, an answer the request
// cannot use), so a time-out or a lost link without its kind would pass for an answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/tag.hpp"
#include "tags/value.hpp"

namespace tarveloquin::sources {

class Tester;

// A reply that came but does not read as an answer to the request (malformed, or another
// service's): bytes arrived, but they prove no more than silence would.
inline constexpr base::ErrorKind kUnreadAnswer{"an answer that does not read"};

// What a failed exchange says of the device.
enum class Heard {
  kAnswered,  // it answered: a refusal, an error of its own, an answer the request cannot use
  kSilent,    // no answer in the time allowed (a time-out, the caller's deadline), or only a
              // reply that does not read (kUnreadAnswer)
  kLinkDown,  // the link could not be made, was down or was lost
  kRefusedCredentials,  // it refused the request's credentials: nothing it serves was read
  kStopped,             // the caller stopped waiting
};

// `err` by its kinds; `linkDown`: the exchange found or left the link down, whatever the error.
Heard HeardOf(const base::Error& err, bool linkDown = false);
inline bool Answered(const base::Error& err, bool linkDown = false) {
  return HeardOf(err, linkDown) == Heard::kAnswered;
}

// The quality of a failed read, from what it says of the device, in a connection test's read and
// in the run's rounds alike: the link down or lost (a refused or unreachable peer included)
// DISCONNECTED; silence, an answer that does not read included, TIMEOUT (BAD where the protocol
// shows silence so, `timeoutQuality`); refused credentials CONFIG_ERROR; an answered error BAD.
std::string_view FailedQuality(Heard heard, bool timeoutQuality);

// For a reading whose error's kinds are gone (a value a pushed driver emitted): a value, an error
// the device gave (BAD), or words the tag cannot take came from an answer; TIMEOUT is silence,
// CONFIG_ERROR without words refused settings, anything else a link down.
Heard HeardByQuality(const tags::Value& v);

// One test read's reading, with what its read said of the device (a reading: kAnswered).
struct TestReading {
  tags::Value value;
  Heard heard = Heard::kSilent;
  bool Answered() const { return heard == Heard::kAnswered; }
};

// The side of a Tester that keeps each test read's answer (the generic polled and hybrid
// drivers). The same reads as Tester::TestRead.
class AnswerTeller {
 public:
  virtual ~AnswerTeller() = default;
  virtual std::vector<TestReading> TestReadAnswers(const base::Context& ctx,
                                                   std::string_view deviceId,
                                                   const std::vector<project::Tag>& tags) = 0;
};

// Tester::TestRead with each reading's answer: from the driver where it keeps them, else by the
// reading's quality.
std::vector<TestReading> TestReadAnswers(Tester& tester, const base::Context& ctx,
                                         std::string_view deviceId,
                                         const std::vector<project::Tag>& tags);

// A text a device gives of itself (its vendor, model or name) made fit for a message or a log
// line: at most `maxBytes` of it, cut between characters and marked "..." where cut, with every
// control and invisible reordering mark escaped (base::EscapeControls).
std::string DeviceText(std::string_view text, std::size_t maxBytes = 64);

}  // namespace tarveloquin::sources
