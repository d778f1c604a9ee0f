#include "protocols/sequence/script_search.hpp"

#include <js/CallAndConstruct.h>
#include <js/CallArgs.h>
#include <js/Conversions.h>
#include <js/Interrupt.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

namespace tarveloquin::protocols::sequence {
namespace {

// Character comparisons between two looks at the interrupt: a few milliseconds.
constexpr std::uint64_t kSlice = std::uint64_t{1} << 22;
// Patterns up to this length are looked at by their last character too.
constexpr std::int64_t kShortPattern = 255;

// One slice of a search: tries the starts from `next` on (back from it when `backward`) up to
// `last`, for about kSlice comparisons, and moves `next` past those tried. The start of a match,
// or -1.
template <typename T, typename P>
std::int64_t ScanSlice(const T* text, const P* pattern, std::int64_t m, std::int64_t last,
                       bool backward, std::int64_t& next) {
  const P first = pattern[0];
  std::uint64_t spent = 0;
  while (spent < kSlice && next >= 0 && next <= last) {
    const std::int64_t at = next;
    next += backward ? -1 : 1;
    ++spent;
    // The first character first, and the last of a short pattern (where the engine's own skips
    // ahead on it): most starts fail on one of them.
    if (text[at] != first || (m <= kShortPattern && text[at + m - 1] != pattern[m - 1])) continue;
    if constexpr (std::is_same_v<T, P>) {
      // Texts of one width are compared as the engine's own does, many characters at a step;
      // counted whole, so a slice never takes longer than one of single comparisons.
      spent += static_cast<std::uint64_t>(m);
      if (std::memcmp(text + at + 1, pattern + 1, static_cast<std::size_t>(m - 1) * sizeof(T)) ==
          0) {
        return at;
      }
    } else {
      std::int64_t i = 1;
      while (i < m && text[at + i] == pattern[i]) ++i;
      spent += static_cast<std::uint64_t>(i);
      if (i == m) return at;
    }
  }
  return -1;
}

// Where `pattern` occurs in `text` first at `from` or after it (`backward`: last at `from` or
// before it), or -1. Nullopt when the run was stopped meanwhile (the caller returns false with no
// exception pending, as the engine stops a script) or the texts could not be flattened (an
// exception is pending).
std::optional<std::int64_t> Find(JSContext* cx, JS::HandleString text, JS::HandleString pattern,
                                 std::int64_t from, bool backward) {
  JSLinearString* linear = JS_EnsureLinearString(cx, text);
  if (linear == nullptr) return std::nullopt;
  JS::RootedString t(cx, JS_FORGET_STRING_LINEARNESS(linear));
  linear = JS_EnsureLinearString(cx, pattern);
  if (linear == nullptr) return std::nullopt;
  JS::RootedString p(cx, JS_FORGET_STRING_LINEARNESS(linear));
  const auto n = static_cast<std::int64_t>(JS_GetStringLength(t));
  const auto m = static_cast<std::int64_t>(JS_GetStringLength(p));
  if (m == 0) return std::min(from, n);
  if (m > n) return -1;
  const std::int64_t last = n - m;
  std::int64_t next = backward ? std::min(from, last) : from;
  for (;;) {
    if (next < 0 || next > last) return -1;
    std::int64_t found = -1;
    {
      // The characters stay where they are only until the next collection: looked up again
      // after each look at the interrupt, which may collect.
      JS::AutoCheckCannotGC nogc;
      JSLinearString* tl = JS_ASSERT_STRING_IS_LINEAR(t);
      JSLinearString* pl = JS_ASSERT_STRING_IS_LINEAR(p);
      const bool tLatin1 = JS::LinearStringHasLatin1Chars(tl);
      const bool pLatin1 = JS::LinearStringHasLatin1Chars(pl);
      if (tLatin1 && pLatin1) {
        found = ScanSlice(JS::GetLatin1LinearStringChars(nogc, tl),
                          JS::GetLatin1LinearStringChars(nogc, pl), m, last, backward, next);
      } else if (tLatin1) {
        found = ScanSlice(JS::GetLatin1LinearStringChars(nogc, tl),
                          JS::GetTwoByteLinearStringChars(nogc, pl), m, last, backward, next);
      } else if (pLatin1) {
        found = ScanSlice(JS::GetTwoByteLinearStringChars(nogc, tl),
                          JS::GetLatin1LinearStringChars(nogc, pl), m, last, backward, next);
      } else {
        found = ScanSlice(JS::GetTwoByteLinearStringChars(nogc, tl),
                          JS::GetTwoByteLinearStringChars(nogc, pl), m, last, backward, next);
      }
    }
    if (found >= 0) return found;
    if (!JS_CheckForInterrupt(cx)) return std::nullopt;
  }
}

// The engine's own function that the called one stands in for.
bool Forward(JSContext* cx, const JS::CallArgs& args) {
  JS::RootedValue own(cx, js::GetFunctionNativeReserved(&args.callee(), 0));
  return JS::Call(cx, args.thisv(), own, JS::HandleValueArray(args), args.rval());
}

// Whether a search of the call's first argument in its this is costly enough to find its matches
// in slices first: both texts already (any other kind of value is the engine's own business), and
// a worst case past kDirectSearch comparisons.
bool Costly(const JS::CallArgs& args) {
  if (!args.thisv().isString() || !args.get(0).isString()) return false;
  const std::uint64_t n = JS_GetStringLength(args.thisv().toString());
  const std::uint64_t m = JS_GetStringLength(args.get(0).toString());
  return n * m > kDirectSearch;
}

// A search's position argument as a start in a text of `n` characters: its integer part held to
// [0, n]; one that is not a number is 0, or the end for a backward search.
bool Position(JSContext* cx, JS::HandleValue v, std::int64_t n, bool backward, std::int64_t* out) {
  double d = 0;
  if (!JS::ToNumber(cx, v, &d)) return false;
  if (std::isnan(d)) d = backward ? HUGE_VAL : 0;
  d = std::trunc(d);
  *out = d <= 0 ? 0 : d >= static_cast<double>(n) ? n : static_cast<std::int64_t>(d);
  return true;
}

enum class Search { kIndexOf, kLastIndexOf, kIncludes };

template <Search kWhat>
bool BoundedSearch(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // What the engine's own refuses (no this; a regular expression to look for with includes) it
  // refuses with its own texts.
  if (args.thisv().isNullOrUndefined() || (kWhat == Search::kIncludes && args.get(0).isObject())) {
    return Forward(cx, args);
  }
  // Each converted once, in the order the engine's own converts them: the texts, the position.
  JS::RootedString text(cx, JS::ToString(cx, args.thisv()));
  if (!text) return false;
  JS::RootedString pattern(cx, JS::ToString(cx, args.get(0)));
  if (!pattern) return false;
  const std::uint64_t n = JS_GetStringLength(text);
  if (n * JS_GetStringLength(pattern) <= kDirectSearch) {
    args.setThis(JS::StringValue(text));
    if (args.length() > 0) args[0].setString(pattern);
    return Forward(cx, args);
  }
  constexpr bool backward = kWhat == Search::kLastIndexOf;
  std::int64_t from = 0;
  if (!Position(cx, args.get(1), static_cast<std::int64_t>(n), backward, &from)) return false;
  const std::optional<std::int64_t> at = Find(cx, text, pattern, from, backward);
  if (!at) return false;
  if constexpr (kWhat == Search::kIncludes) {
    args.rval().setBoolean(*at >= 0);
  } else {
    args.rval().setNumber(static_cast<double>(*at));
  }
  return true;
}

enum class Matches { kFirst, kAll, kSplit };

// split, replace and replaceAll with a text pattern: their matches are found first, in slices
// (the engine's own then finds the same ones at about the same cost), so that a stop ends the
// run here rather than inside the engine's search. No more are looked for than the engine's own
// looks for: a split stops at its limit's count of matches (none for 0).
template <Matches kWhich>
bool MatchedFirst(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!Costly(args)) return Forward(cx, args);
  std::uint64_t most = kWhich == Matches::kFirst ? 1 : UINT64_MAX;
  if constexpr (kWhich == Matches::kSplit) {
    // A limit of another kind than a number is converted by the engine's own, once, where the
    // script may see it: left to it whole.
    const JS::HandleValue limit = args.get(1);
    if (!limit.isUndefined() && !limit.isNumber()) return Forward(cx, args);
    std::uint32_t lim = UINT32_MAX;
    if (limit.isNumber() && !JS::ToUint32(cx, limit, &lim)) return false;
    most = lim;
  }
  JS::RootedString text(cx, args.thisv().toString());
  JS::RootedString pattern(cx, args[0].toString());
  const auto n = static_cast<std::int64_t>(JS_GetStringLength(text));
  const auto m = static_cast<std::int64_t>(JS_GetStringLength(pattern));
  std::uint64_t found = 0;
  for (std::int64_t from = 0; from <= n && found < most; ++found) {
    const std::optional<std::int64_t> at = Find(cx, text, pattern, from, false);
    if (!at) return false;
    if (*at < 0) break;
    from = *at + m;
  }
  return Forward(cx, args);
}

struct Bounded {
  const char* name;
  JSNative native;
  unsigned nargs;
};
constexpr Bounded kBounded[] = {
    {"indexOf", &BoundedSearch<Search::kIndexOf>, 1},
    {"lastIndexOf", &BoundedSearch<Search::kLastIndexOf>, 1},
    {"includes", &BoundedSearch<Search::kIncludes>, 1},
    {"split", &MatchedFirst<Matches::kSplit>, 2},
    {"replace", &MatchedFirst<Matches::kFirst>, 2},
    {"replaceAll", &MatchedFirst<Matches::kAll>, 2},
};

}  // namespace

bool BoundSearches(JSContext* cx) {
  JS::RootedObject proto(cx);
  if (!JS_GetClassPrototype(cx, JSProto_String, &proto)) return false;
  for (const Bounded& b : kBounded) {
    JS::RootedValue own(cx);
    if (!JS_GetProperty(cx, proto, b.name, &own)) return false;
    JSFunction* fun = js::NewFunctionWithReserved(cx, b.native, b.nargs, 0, b.name);
    if (fun == nullptr) return false;
    JS::RootedObject made(cx, JS_GetFunctionObject(fun));
    js::SetFunctionNativeReserved(made, 0, own);
    // As the engine's own: writable, configurable, not enumerable.
    if (!JS_DefineProperty(cx, proto, b.name, made, 0)) return false;
  }
  return true;
}

}  // namespace tarveloquin::protocols::sequence
