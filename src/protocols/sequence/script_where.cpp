#include "protocols/sequence/script_where.hpp"

#include <fmt/format.h>
#include <js/SavedFrameAPI.h>
#include <jsapi.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "base/text.hpp"
#include "protocols/sequence/script_engine.hpp"

namespace tarveloquin::protocols::sequence {

// The script line of the innermost frame that has one. The engine's own built-ins written in
// JavaScript (Array.prototype.reduce, RegExp.prototype.test …) have frames with lines of their
// own source: they are skipped.
std::int64_t FirstLine(JSContext* cx, JS::HandleObject stack) {
  constexpr auto kOwnFrames = JS::SavedFrameSelfHosted::Exclude;
  JS::RootedObject frame(cx, stack);
  while (frame) {
    std::uint32_t line = 0;
    if (JS::GetSavedFrameLine(cx, nullptr, frame, &line, kOwnFrames) == JS::SavedFrameResult::Ok &&
        line > 0) {
      return line;
    }
    JS::RootedObject parent(cx);
    if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent, kOwnFrames) !=
        JS::SavedFrameResult::Ok) {
      break;
    }
    frame = parent;
  }
  return 0;
}

// The script line of the frame that called the innermost script frame of `stack`; 0 when none.
std::int64_t CallerLine(JSContext* cx, JS::HandleObject stack) {
  constexpr auto kOwnFrames = JS::SavedFrameSelfHosted::Exclude;
  JS::RootedObject frame(cx, stack);
  JS::RootedObject parent(cx);
  if (!frame || JS::GetSavedFrameParent(cx, nullptr, frame, &parent, kOwnFrames) !=
                    JS::SavedFrameResult::Ok) {
    return 0;
  }
  return FirstLine(cx, parent);
}

// How many script frames `stack` holds, counted up to `most`.
int ScriptFrames(JSContext* cx, JS::HandleObject stack, int most) {
  constexpr auto kOwnFrames = JS::SavedFrameSelfHosted::Exclude;
  JS::RootedObject frame(cx, stack);
  int count = 0;
  while (frame && count < most) {
    ++count;
    JS::RootedObject parent(cx);
    if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent, kOwnFrames) !=
        JS::SavedFrameResult::Ok) {
      break;
    }
    frame = parent;
  }
  return count;
}

// The first line (from 1) on which the brackets of `code` nest deepest. Strings, template texts
// and comments are passed over roughly: the line only points the author at the place.
std::int64_t DeepestLine(std::string_view code) {
  std::int64_t line = 1, deepestLine = 1;
  int depth = 0, deepest = 0;
  char quote = 0;  // the quote of the string being passed over
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\n') ++line;
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote || (c == '\n' && quote != '`')) {
        quote = 0;
      }
      continue;
    }
    if (c == '/' && i + 1 < code.size() && (code[i + 1] == '/' || code[i + 1] == '*')) {
      const bool block = code[i + 1] == '*';
      const std::size_t end = code.find(block ? "*/" : "\n", i + 2);
      const std::size_t stop = end == std::string_view::npos ? code.size() : end;
      line += std::count(code.begin() + static_cast<std::ptrdiff_t>(i),
                         code.begin() + static_cast<std::ptrdiff_t>(stop), '\n');
      i = block && end != std::string_view::npos ? end + 1 : stop - 1;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        deepestLine = line;
      }
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
  }
  return deepestLine;
}

std::string Cut500(std::string_view text) {
  constexpr std::size_t kMax = 500;
  if (text.size() <= kMax) return std::string(text);
  return std::string(base::CutUtf8(text, kMax)) + "…";
}

std::string TooDeepMessage() {
  return fmt::format(
      "the script's calls nest deeper than {}: a function that calls itself without end?",
      kMaxCallDepth);
}

std::string StackSpentMessage() {
  return "a regular expression or built-in function ran out of stack: a pattern that backtracks "
         "too much, or data nested too deep?";
}

std::string SyntaxMessage(std::string_view error, std::int64_t lines) {
  std::string_view text = error;
  if (text.starts_with("SyntaxError: ")) text.remove_prefix(13);
  // " at script:L:C" at the very end.
  auto digitsBack = [&](std::size_t end) {
    std::size_t i = end;
    while (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') --i;
    return i;
  };
  const std::size_t colStart = digitsBack(text.size());
  if (colStart == text.size() || colStart == 0 || text[colStart - 1] != ':') {
    return std::string(text);
  }
  const std::size_t lineStart = digitsBack(colStart - 1);
  if (lineStart == colStart - 1) return std::string(text);
  constexpr std::string_view kAt = " at script:";
  if (lineStart < kAt.size() || text.substr(lineStart - kAt.size(), kAt.size()) != kAt) {
    return std::string(text);
  }
  std::int64_t line = 0;
  auto [end, ec] = std::from_chars(text.data() + lineStart, text.data() + colStart - 1, line);
  if (ec != std::errc()) line = INT64_MAX;  // too many digits: held to the body's lines below
  return fmt::format("line {}: {}", std::min(line, lines), text.substr(0, lineStart - kAt.size()));
}

}  // namespace tarveloquin::protocols::sequence
