#include "protocols/sequence/script_run.hpp"

#include <fmt/format.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <cmath>
#include <memory>
#include <utility>

#include "base/text.hpp"
#include "protocols/sequence/script_text.hpp"
#include "protocols/sequence/values.hpp"
#include "protocols/sequence/watchdog.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

constexpr std::string_view kOk = "OK";
constexpr std::string_view kFailed = "FAILED";
constexpr double kMaxWaitSeconds = 3600;
constexpr base::Duration kWaitForDefault = std::chrono::seconds(5);
constexpr base::Duration kExportCompute = std::chrono::milliseconds(200);
constexpr std::string_view kTagName = "the name of a tag";
constexpr std::string_view kOutputName = "the name of an output";

// Whether a context ended by its time-out rather than by a stop.
bool TimedOut(const base::Context& ctx, const std::function<bool()>& timedOut) {
  if (timedOut && timedOut()) return true;
  auto err = ctx.Err();
  return err && base::Is(*err, base::kDeadlineExceeded);
}

// What the native functions of one run share, found through the realm's host data.
struct RunState {
  ScriptRealm& realm;
  const ScriptRun& run;
  ScriptHost& host;
  base::Context ctx;               // the current phase's
  std::function<bool()> timedOut;  // the current phase's
  Guard* guard = nullptr;          // the current phase's watchdog
  bool stopped = false;            // once set, no host function acts for this phase
  int logs = 0;                    // log calls of the run
  std::optional<JS::PersistentRootedObject> onFailure;
};

RunState& StateOf(JSContext* cx) { return *static_cast<RunState*>(ScriptRealm::Host(cx)); }

bool Stopped(const RunState& rs) { return rs.stopped || rs.realm.Interrupted() || rs.ctx.Done(); }

// Ends the run where it is: the script cannot catch it. For a native to return.
bool Stop(RunState& rs) {
  rs.stopped = true;
  rs.realm.StopHere(StopText(rs.ctx, rs.run.limit, TimedOut(rs.ctx, rs.timedOut)));
  return false;
}

// Raises an ordinary error the script may catch.
bool Raise(JSContext* cx, std::string_view message) {
  JS_ReportErrorUTF8(cx, "%s", std::string(message).c_str());
  return false;
}

bool TextValue(JSContext* cx, std::string_view text, JS::MutableHandleValue out) {
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (s == nullptr) return false;
  out.setString(s);
  return true;
}

bool JsonToJS(JSContext* cx, const base::Json& j, JS::MutableHandleValue out) {
  JS::RootedValue text(cx);
  if (!TextValue(cx, base::WriteJson(j), &text)) return false;
  JS::RootedString s(cx, text.toString());
  return JS_ParseJSON(cx, s, out);
}

// A value going into the script.
bool ToJS(JSContext* cx, const tags::AnyValue& v, JS::MutableHandleValue out) {
  using Kind = tags::AnyValue::Kind;
  switch (v.GetKind()) {
    case Kind::kNull:
      out.setNull();
      return true;
    case Kind::kBool:
      out.setBoolean(*v.Bool());
      return true;
    case Kind::kInt:
      out.setNumber(static_cast<double>(*v.Int()));
      return true;
    case Kind::kUint:
      out.setNumber(static_cast<double>(*v.Uint()));
      return true;
    case Kind::kDouble:
      out.setNumber(*v.Double());
      return true;
    case Kind::kText:
      return TextValue(cx, *v.Text(), out);
    case Kind::kList:
    case Kind::kObject:
      return JsonToJS(cx, *v.Structured(), out);
  }
  out.setNull();
  return true;
}

// The engine's text form of a value, a symbol included (String(symbol) gives Symbol(desc)).
std::string AnyText(JSContext* cx, JS::HandleValue v) {
  if (!v.isSymbol()) return ValueText(cx, v);
  JS::Rooted<JS::Symbol*> sym(cx, v.toSymbol());
  JS::RootedValue desc(cx);
  if (JSString* d = JS::GetSymbolDescription(sym)) desc.setString(d);
  return fmt::format("Symbol({})", desc.isString() ? ValueText(cx, desc) : std::string());
}

// The same, read from its head only: for a text that is cut to 500 bytes anyway.
std::string HeadText(JSContext* cx, JS::HandleValue v) {
  return v.isSymbol() ? AnyText(cx, v) : ValueTextHead(cx, v);
}

// A value coming out of the script: a number, a boolean or a text.
base::Result<tags::AnyValue> FromJS(JSContext* cx, JS::HandleValue v) {
  if (v.isNullOrUndefined()) return base::Fail("there is no value");
  if (v.isNumber()) {
    const double d = v.toNumber();
    if (!std::isfinite(d)) return base::Fail("the value is not a number (NaN or infinite)");
    return tags::AnyValue(d);
  }
  if (v.isBoolean()) return tags::AnyValue(v.toBoolean());
  if (v.isString()) return tags::AnyValue(ValueText(cx, v));
  return base::Failf("the value must be a number, true/false or text, not {}", AnyText(cx, v));
}

// The name rule: present, neither undefined nor null, and not blank once trimmed.
std::optional<std::string> NameArg(JSContext* cx, const JS::CallArgs& args, unsigned i) {
  if (args.length() <= i || args[i].isNullOrUndefined()) return std::nullopt;
  std::string text(base::TrimSpace(AnyText(cx, args[i])));
  if (text.empty()) return std::nullopt;
  return text;
}

bool NeedsName(JSContext* cx, std::string_view fn, std::string_view what) {
  return Raise(cx, fmt::format("{} needs {}", fn, what));
}

// The seconds rule; nothing when it raised.
std::optional<base::Duration> Seconds(JSContext* cx, JS::HandleValue v, std::string_view fn) {
  double seconds = 0;
  if (!JS::ToNumber(cx, v, &seconds)) return std::nullopt;
  if (std::isnan(seconds) || seconds < 0 || seconds * 1000 > kMaxWaitSeconds * 1000) {
    Raise(cx, fmt::format("{} takes a number of seconds from 0 to {}, not {}", fn,
                          static_cast<int>(kMaxWaitSeconds), AnyText(cx, v)));
    return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

bool HostRead(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& rs = StateOf(cx);
  if (Stopped(rs)) return Stop(rs);
  auto name = NameArg(cx, args, 0);
  if (!name) return NeedsName(cx, "read", kTagName);
  if (Stopped(rs)) return Stop(rs);
  InHost in(rs.guard);
  base::Clock& clock = rs.host.Clock();
  const base::Time giveUp = clock.Now().Add(rs.run.fresh);
  std::string reason;
  for (;;) {
    auto peeked = rs.host.Peek(*name);
    if (!peeked) return Raise(cx, peeked.error().Message());
    if (peeked->value) return ToJS(cx, *peeked->value, args.rval());
    if (!clock.Now().Before(giveUp)) {
      reason = std::move(peeked->reason);
      break;
    }
    if (!rs.host.Sleep(kScriptPoll)) break;
  }
  if (rs.ctx.Done()) return Stop(rs);
  if (args.length() >= 2) {
    args.rval().set(args[1]);
    return true;
  }
  return Raise(cx, fmt::format("{}, so it could not be read", reason));
}

// What write and publish send: the name and the value, or nothing when the run stopped or an
// error was raised. Outside the host-function state: a toString of either is the script's code.
struct Sent {
  std::string name;
  tags::AnyValue value;
};
std::optional<Sent> NameAndValue(JSContext* cx, RunState& rs, const JS::CallArgs& args,
                                 std::string_view fn, std::string_view what) {
  auto name = NameArg(cx, args, 0);
  if (!name) {
    NeedsName(cx, fn, what);
    return std::nullopt;
  }
  auto value = FromJS(cx, args.get(1));
  if (!value) {
    Raise(cx, fmt::format("{}({}): {}", fn, base::Quote(*name), value.error().Message()));
    return std::nullopt;
  }
  // A toString of the name or the value may have stopped the run meanwhile.
  if (Stopped(rs)) {
    Stop(rs);
    return std::nullopt;
  }
  return Sent{.name = std::move(*name), .value = std::move(*value)};
}

bool HostWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& rs = StateOf(cx);
  if (Stopped(rs)) return Stop(rs);
  auto sent = NameAndValue(cx, rs, args, "write", kTagName);
  if (!sent) return false;
  InHost in(rs.guard);
  if (auto st = rs.host.Write(sent->name, sent->value); !st) {
    if (rs.ctx.Done()) return Stop(rs);
    return Raise(cx, st.error().Message());
  }
  args.rval().setUndefined();
  return true;
}

bool HostPublish(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& rs = StateOf(cx);
  if (Stopped(rs)) return Stop(rs);
  auto sent = NameAndValue(cx, rs, args, "publish", kOutputName);
  if (!sent) return false;
  InHost in(rs.guard);
  if (auto st = rs.host.Publish(sent->name, sent->value); !st)
    return Raise(cx, st.error().Message());
  args.rval().setUndefined();
  return true;
}

bool HostWait(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& rs = StateOf(cx);
  if (Stopped(rs)) return Stop(rs);
  auto d = Seconds(cx, args.get(0), "wait");
  if (!d) return false;
  if (Stopped(rs)) return Stop(rs);
  InHost in(rs.guard);
  if (!rs.host.Sleep(*d)) return Stop(rs);
  args.rval().setUndefined();
  return true;
}

bool HostWaitFor(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& rs = StateOf(cx);
  if (Stopped(rs)) return Stop(rs);
  auto name = NameArg(cx, args, 0);
  if (!name) return NeedsName(cx, "waitFor", kTagName);
  base::Duration within = kWaitForDefault;
  if (args.length() >= 3) {
    auto d = Seconds(cx, args[2], "waitFor");
    if (!d) return false;
    within = *d;
  }
  JS::RootedObject test(cx);
  std::optional<tags::AnyValue> wanted;
  if (args.get(1).isObject() && JS::IsCallable(&args[1].toObject())) {
    test = &args[1].toObject();
  } else if (auto v = FromJS(cx, args.get(1))) {
    wanted = std::move(*v);
  } else {
    return Raise(cx, fmt::format("waitFor({}) needs the value to wait for, or a function that "
                                 "tests the value",
                                 base::Quote(*name)));
  }
  // The arguments are converted: from here on only the test function is the script's code.
  InHost in(rs.guard);
  base::Clock& clock = rs.host.Clock();
  const base::Time deadline = clock.Now().Add(within);
  std::string lastReason = "it has not been read";
  tags::AnyValue lastValue;
  for (;;) {
    if (Stopped(rs)) return Stop(rs);
    auto peeked = rs.host.Peek(*name);
    if (!peeked) return Raise(cx, peeked.error().Message());
    if (peeked->value) {
      bool match = false;
      if (test) {
        JS::RootedValue arg(cx);
        JS::RootedValue got(cx);
        if (!ToJS(cx, *peeked->value, &arg)) return false;
        // The test is the script's own code: its time counts.
        if (rs.guard != nullptr) rs.guard->SetInHost(false);
        const bool ok =
            JS::Call(cx, JS::UndefinedHandleValue, test, JS::HandleValueArray(arg), &got);
        if (rs.guard != nullptr) rs.guard->SetInHost(true);
        if (!ok) return false;
        match = JS::ToBoolean(got);
      } else {
        match = Same(*peeked->value, *wanted);
      }
      if (match) return ToJS(cx, *peeked->value, args.rval());
      lastValue = std::move(*peeked->value);
      lastReason.clear();
    } else if (!peeked->reason.empty()) {
      lastReason = std::move(peeked->reason);
    }
    if (!clock.Now().Before(deadline)) {
      const std::string what = test ? std::string("pass the test") : "become " + FormatAny(*wanted);
      const std::string detail =
          lastReason.empty() ? "it is " + FormatAny(lastValue) : std::move(lastReason);
      return Raise(cx, fmt::format("{} did not {} within {} ({})", *name, what,
                                   base::FormatDuration(within), detail));
    }
    if (!rs.host.Sleep(kScriptPoll)) return Stop(rs);
  }
}

bool HostProgress(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& rs = StateOf(cx);
  if (Stopped(rs)) return Stop(rs);
  std::string text = Cut500(HeadText(cx, args.get(0)));
  if (Stopped(rs)) return Stop(rs);
  InHost in(rs.guard);
  rs.host.Progress(text);
  args.rval().setUndefined();
  return true;
}

bool HostLog(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& rs = StateOf(cx);
  if (Stopped(rs)) return Stop(rs);
  std::string text;
  for (unsigned i = 0; i < args.length(); ++i) {
    if (i > 0) text += ' ';
    std::string part = HeadText(cx, args[i]);
    if (text.size() <= kTextHeadUnits) text += part;  // past the line's cut it is not kept
  }
  text = Cut500(text);
  if (Stopped(rs)) return Stop(rs);
  args.rval().setUndefined();
  // Past the lines a run logs (and the note of it) a call does nothing, and its time is the
  // script's: a loop of them is stopped at the compute budget like any other loop.
  if (++rs.logs > kMaxScriptLogs + 1) return true;
  InHost in(rs.guard);
  rs.host.Log(text);
  return true;
}

// The text form of a value without the white space around it, as a text of the engine's (the
// middle of the value's own text, not a copy); null when converting it threw.
JSString* TrimmedText(JSContext* cx, JS::HandleValue v) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) return nullptr;
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (linear == nullptr) return nullptr;
  const std::size_t length = JS_GetStringLength(s);
  // A character at `i`, a pair of surrogates read as one; its units in `units`.
  auto at = [&](std::size_t i, bool back, int* units) -> char32_t {
    const char16_t c = JS::GetLinearStringCharAt(linear, i);
    *units = 1;
    if (!back && c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
      const char16_t low = JS::GetLinearStringCharAt(linear, i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        *units = 2;
        return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    if (back && c >= 0xDC00 && c < 0xE000 && i > 0) {
      const char16_t high = JS::GetLinearStringCharAt(linear, i - 1);
      if (high >= 0xD800 && high < 0xDC00) {
        *units = 2;
        return 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00);
      }
    }
    return c;
  };
  std::size_t start = 0;
  std::size_t end = length;
  int units = 0;
  while (start < end && base::IsSpace(at(start, false, &units))) start += units;
  while (end > start && base::IsSpace(at(end - 1, true, &units))) end -= units;
  if (start == 0 && end == length) return s;
  return JS_NewDependentString(cx, s, start, end - start);
}

// The script's own error: its text (trimmed) is the error's message, whatever its length. The
// text is not copied here: a script that catches the error reads all of it, and the run's
// failure is cut from its head.
bool HostFail(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& rs = StateOf(cx);
  if (Stopped(rs)) return Stop(rs);
  if (args.length() > 0 && args[0].isSymbol()) {
    std::string message(base::TrimSpace(AnyText(cx, args[0])));
    return Raise(cx, message.empty() ? "the script ended as failed" : message);
  }
  JS::RootedString message(cx);
  if (args.length() > 0 && !args[0].isUndefined()) {
    message = TrimmedText(cx, args[0]);
    // A text form that could not be made (its toString threw) is no text, as before.
    if (!message) JS_ClearPendingException(cx);
  }
  if (Stopped(rs)) return Stop(rs);
  if (!message || JS_GetStringLength(message) == 0) return Raise(cx, "the script ended as failed");
  JS::AutoFilename name;
  unsigned line = 0;
  unsigned column = 0;
  if (!JS::DescribeScriptedCaller(cx, &name, &line, &column)) JS_ClearPendingException(cx);
  JS::RootedString file(cx, JS_NewStringCopyZ(cx, name.get() != nullptr ? name.get() : ""));
  JS::RootedObject stack(cx);
  JS::RootedValue error(cx);
  if (!file || !JS::CaptureCurrentStack(cx, &stack) ||
      !JS::CreateError(cx, JSEXN_ERR, stack, file, line, column, nullptr, message,
                       JS::NothingHandleValue, &error)) {
    return false;
  }
  JS_SetPendingException(cx, error);
  return false;
}

// The source text of a script's own function, as the engine keeps it (no script code runs);
// empty for a native or bound function, which has none.
std::string FunctionText(JSContext* cx, JS::HandleValue fn) {
  JSFunction* f = JS_GetObjectFunction(&fn.toObject());
  if (f == nullptr) return {};
  JS::RootedFunction rooted(cx, f);
  JS::RootedString text(cx, JS_DecompileFunction(cx, rooted));
  if (!text) {
    JS_ClearPendingException(cx);
    return {};
  }
  JS::RootedValue v(cx, JS::StringValue(text));
  std::string out = ValueText(cx, v);
  if (out.find("[native code]") != std::string::npos) return {};
  return out;
}

bool HostOnFailure(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& rs = StateOf(cx);
  if (Stopped(rs)) return Stop(rs);
  if (!args.get(0).isObject() || !JS::IsCallable(&args[0].toObject())) {
    return Raise(cx,
                 "onFailure takes a function: what to do when the run fails after it has written");
  }
  if (rs.onFailure) {
    rs.onFailure->set(&args[0].toObject());
  } else {
    rs.onFailure.emplace(cx, &args[0].toObject());
  }
  if (rs.run.reached)
    rs.run.reached("onFailure", ScriptResult{.message = FunctionText(cx, args[0])});
  args.rval().setUndefined();
  return true;
}

// The globals of the host API, in their order.
bool DefineGlobals(JSContext* cx, RunState& rs) {
  JS::RootedObject global(cx, rs.realm.Global());
  JS::RootedValue v(cx);
  if (!ToJS(cx, tags::AnyValue::FromJson(rs.run.command), &v) ||
      !JS_DefineProperty(cx, global, "command", v, JSPROP_ENUMERATE)) {
    return false;
  }
  base::Json trigger = rs.run.trigger.is_object() ? rs.run.trigger : base::Json::object();
  if (!JsonToJS(cx, trigger, &v) ||
      !JS_DefineProperty(cx, global, "trigger", v, JSPROP_ENUMERATE)) {
    return false;
  }
  JSObject* empty = JS_NewPlainObject(cx);
  if (empty == nullptr) return false;
  v.setObject(*empty);
  if (!rs.run.state.empty()) {
    JS::RootedValue text(cx);
    JS::RootedValue parsed(cx);
    if (!TextValue(cx, rs.run.state, &text)) return false;
    JS::RootedString s(cx, text.toString());
    if (JS_ParseJSON(cx, s, &parsed)) {
      v.set(parsed);
    } else {
      JS_ClearPendingException(cx);  // a state that does not parse: the script starts afresh
    }
  }
  if (!JS_DefineProperty(cx, global, "state", v, JSPROP_ENUMERATE)) return false;
  struct Fn {
    const char* name;
    JSNative native;
    unsigned nargs;
  };
  constexpr Fn kFunctions[] = {
      {"read", HostRead, 2}, {"write", HostWrite, 2},     {"publish", HostPublish, 2},
      {"wait", HostWait, 1}, {"waitFor", HostWaitFor, 3}, {"progress", HostProgress, 1},
      {"log", HostLog, 0},
  };
  for (const Fn& f : kFunctions) {
    if (JS_DefineFunction(cx, global, f.name, f.native, f.nargs, JSPROP_ENUMERATE) == nullptr) {
      return false;
    }
  }
  JS::RootedValue log(cx);
  JS::RootedObject console(cx, JS_NewPlainObject(cx));
  if (!console || !JS_GetProperty(cx, global, "log", &log)) return false;
  for (const char* name : {"log", "info", "warn", "error", "debug"}) {
    if (!JS_DefineProperty(cx, console, name, log, JSPROP_ENUMERATE)) return false;
  }
  if (!JS_DefineProperty(cx, global, "console", console, JSPROP_ENUMERATE)) return false;
  return JS_DefineFunction(cx, global, "fail", HostFail, 1, JSPROP_ENUMERATE) != nullptr &&
         JS_DefineFunction(cx, global, "onFailure", HostOnFailure, 1, JSPROP_ENUMERATE) != nullptr;
}

bool CollectJson(const char16_t* buf, std::uint32_t len, void* data) {
  auto* out = static_cast<std::u16string*>(data);
  // Every UTF-16 unit is at least one byte of UTF-8: past the limit the state is dropped anyway.
  if (out->size() + len > kMaxStateBytes) return false;
  out->append(buf, len);
  return true;
}

// The JSON text of the global `state` under a short watchdog of its own; empty when none is left.
std::string ExportState(RunState& rs) {
  ScriptRealm& realm = rs.realm;
  realm.ClearInterrupt();
  if (!realm.Ok()) return {};
  JSContext* cx = realm.Cx();
  auto guard = Watch(
      realm,
      {.limit = {}, .compute = kExportCompute, .heap = rs.run.heap, .clock = rs.run.watchClock});
  rs.guard = guard.get();
  JS::RootedObject global(cx, realm.Global());
  JS::RootedValue state(cx);
  std::u16string json;
  bool wrote = false;
  bool ok = JS_GetProperty(cx, global, "state", &state);
  if (ok && !state.isUndefined()) {
    ok = JS_Stringify(cx, &state, nullptr, JS::NullHandleValue, CollectJson, &json);
    wrote = ok;
  }
  guard->Stop();
  rs.guard = nullptr;
  std::string text;
  if (ok && wrote && !json.empty()) {
    JS::RootedString s(cx, JS_NewUCStringCopyN(cx, json.data(), json.size()));
    JS::RootedValue sv(cx);
    if (s) {
      sv.setString(s);
      text = ValueText(cx, sv);
    }
  }
  if (!ok || realm.Interrupted()) {
    (void)realm.TakeFailure();  // forgets the exception or the stop
    return {};
  }
  if (text == "{}" || text == "null" || text.size() > kMaxStateBytes) return {};
  return text;
}

}  // namespace

std::pair<std::string, std::int64_t> ScriptError(const ScriptFailure& failure) {
  if (failure.kind == ScriptFailure::Kind::kOther) return {failure.message, 0};
  return {failure.message, failure.line};
}

ScriptResult RunScript(const base::Context& ctx, const Program& program, const ScriptRun& run) {
  ScriptHost& host = *run.host;
  ScriptRealm realm(host.Clock(), run.heap);
  RunState rs{.realm = realm, .run = run, .host = host, .ctx = ctx, .timedOut = run.timedOut};
  realm.SetHost(&rs);
  JSContext* cx = realm.Cx();
  ScriptResult result{.outcome = std::string(kOk)};
  std::optional<ScriptFailure> failure;
  {
    auto guard = Watch(realm, {.ctx = ctx,
                               .limit = run.limit,
                               .compute = run.compute,
                               .heap = run.heap,
                               .clock = run.watchClock,
                               .timedOut = run.timedOut});
    rs.guard = guard.get();
    if (!realm.Ok()) {
      failure = ScriptFailure{.kind = ScriptFailure::Kind::kOutOfMemory,
                              .message = "the script engine could not make a realm"};
    } else if (!DefineGlobals(cx, rs)) {
      failure = realm.TakeFailure();
    } else if (auto got = realm.Run(program)) {
      result.message = std::move(*got);
    } else {
      failure = std::move(got.error());
    }
    guard->Stop();
    rs.guard = nullptr;
  }
  if (failure) {
    result.outcome = std::string(kFailed);
    std::tie(result.message, result.line) = ScriptError(*failure);
    // A run stopped by the project stopping asks no recovery question; one that timed out does.
    const bool cancelled = ctx.Done() && !TimedOut(ctx, run.timedOut);
    if (rs.onFailure && !cancelled) {
      if (!host.Wrote()) {
        result.onFailure = "SKIPPED";
        result.message += "; its onFailure function did not run: nothing had been written";
      } else if (run.recovery) {
        if (run.reached) run.reached("recovery", result);
        Recovery recovery = run.recovery();
        realm.DropJobs();
        realm.ClearInterrupt();
        rs.stopped = false;
        rs.ctx = recovery.ctx;
        rs.timedOut = recovery.timedOut;
        std::optional<ScriptFailure> second;
        {
          auto guard = Watch(realm, {.ctx = recovery.ctx,
                                     .limit = run.limit,
                                     .compute = run.compute,
                                     .heap = run.heap,
                                     .clock = run.watchClock,
                                     .timedOut = recovery.timedOut});
          rs.guard = guard.get();
          JS::RootedValue fn(cx, JS::ObjectValue(**rs.onFailure));
          JS::RootedValue arg(cx);
          JS::RootedValue ignored(cx);
          if (!TextValue(cx, result.message, &arg) ||
              !JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(arg), &ignored) ||
              !realm.RunJobs()) {
            second = realm.TakeFailure();
          }
          guard->Stop();
          rs.guard = nullptr;
        }
        if (recovery.cancel) recovery.cancel();
        if (second) {
          result.onFailure = "FAILED";
          result.message += "; its onFailure function failed: " + ScriptError(*second).first;
        } else {
          result.onFailure = "OK";
          result.message += "; its onFailure function ran";
        }
      }
    }
  }
  // Host functions called while the state is exported (a toJSON) act no more once stopped.
  rs.stopped = rs.stopped || ctx.Done() ||
               (failure && (failure->kind == ScriptFailure::Kind::kInterrupted ||
                            failure->kind == ScriptFailure::Kind::kOutOfMemory));
  if (run.reached) run.reached("export", result);
  result.state = ExportState(rs);
  rs.onFailure.reset();
  realm.SetHost(nullptr);
  return result;
}

}  // namespace tarveloquin::protocols::sequence
