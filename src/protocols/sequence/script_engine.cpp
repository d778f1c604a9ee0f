#include "protocols/sequence/script_engine.hpp"

#include <fmt/format.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCVector.h>
#include <js/Initialization.h>
#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/experimental/JSStencil.h>
#include <js/friend/ErrorMessages.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "protocols/sequence/script_memory.hpp"
#include "protocols/sequence/script_search.hpp"
#include "protocols/sequence/script_text.hpp"
#include "protocols/sequence/script_vm.hpp"
#include "protocols/sequence/script_where.hpp"

namespace tarveloquin::protocols::sequence {

class Program {
 public:
  Program(RefPtr<JS::Stencil> stencil, std::int64_t lines, std::string code)
      : stencil_(std::move(stencil)), lines_(lines), code_(std::move(code)) {}
  JS::Stencil* Stencil() const { return stencil_.get(); }
  // The lines of the script as written: a line the engine names past them (the wrapper's
  // closing line) is the last.
  std::int64_t Lines() const { return lines_; }
  const std::string& Code() const { return code_; }

 private:
  RefPtr<JS::Stencil> stencil_;
  std::int64_t lines_;
  std::string code_;  // the body as written
};

std::string_view ProgramCode(const Program& program) { return program.Code(); }

namespace {

constexpr std::size_t kDefaultHeap = 64u << 20;
// A stack overflow with fewer of the script's frames than this was not its calls nesting.
constexpr int kDeepFrames = 64;
// The compiler's stack quota: deep nesting in a body gives an error, not a crash.
constexpr std::size_t kCompileStackQuota = 1u << 20;

// Engine-specific globals that a realm does not offer: a script sees the standard objects only.
constexpr std::string_view kDroppedGlobals[] = {"InternalError", "uneval"};

const JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Into a buffer of our own: a block the engine allocated and our code freed would pass its
// allocation hooks by (the engine's frees are counted, not the process's).
std::string EngineText(JSContext* cx, JS::HandleString s) {
  if (!s) return {};
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (linear == nullptr) {
    JS_ClearPendingException(cx);
    return {};
  }
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span(out.data(), out.size())));
  // A string with a NUL inside ends there, as the engine's C text of it did.
  if (const auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

}  // namespace

std::string ValueText(JSContext* cx, JS::HandleValue v) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) {
    JS_ClearPendingException(cx);
    return {};
  }
  return EngineText(cx, s);
}

std::string ValueTextHead(JSContext* cx, JS::HandleValue v, std::size_t units) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) {
    JS_ClearPendingException(cx);
    return {};
  }
  if (JS_GetStringLength(s) <= units) return EngineText(cx, s);
  // The head shares the text's characters (a text made of pieces is joined into one first, in
  // the engine's own memory).
  JS::RootedString head(cx, JS_NewDependentString(cx, s, 0, units));
  if (!head) {
    JS_ClearPendingException(cx);
    return {};
  }
  return EngineText(cx, head);
}

namespace {

// Process-wide start and end of the engine, and the one compiling instance. Engine instances
// made later are destroyed (thread ends) before this at the process's exit.
class Engine {
 public:
  static Engine& Get() {
    static Engine engine;
    return engine;
  }

  // Runs `fn` on the compiler thread with its context, one compile at a time.
  template <typename Fn>
  auto OnCompiler(Fn fn) -> decltype(fn(static_cast<JSContext*>(nullptr))) {
    using R = decltype(fn(static_cast<JSContext*>(nullptr)));
    std::optional<R> out;
    std::mutex doneMu;
    std::condition_variable done;
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&](JSContext* cx) {
        R r = fn(cx);
        std::lock_guard l(doneMu);
        out.emplace(std::move(r));
        done.notify_one();
      });
    }
    wake_.notify_one();
    std::unique_lock l(doneMu);
    done.wait(l, [&] { return out.has_value(); });
    return std::move(*out);
  }

  ~Engine() {
    compiler_.reset();
    if (initialised_) JS_ShutDown();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine() {
    // Before the engine allocates anything it could free through the hooks.
    AllocMeter::Install();
    initialised_ = JS_Init();
    if (!initialised_) return;
    JS::SetReduceMicrosecondTimePrecisionCallback(&Engine::ScriptNow);
    compiler_.emplace("script compiler", [this](const base::Context& ctx) { Compiler(ctx); });
    // The compiler learns where allocations may be refused before it takes any work: no run
    // starts before that.
    OnCompiler([](JSContext*) { return 0; });
  }

  static double ScriptNow(double realNow, JSContext* cx);

  void Compiler(const base::Context& ctx) {
    JSContext* cx = JS_NewContext(kContextHeap);
    if (cx == nullptr || !JS::InitSelfHostedCode(cx)) {
      if (cx != nullptr) JS_DestroyContext(cx);
      return Drain(ctx, nullptr);
    }
    JS_SetNativeStackQuota(cx, kCompileStackQuota);
    {
      // Reporting a syntax error makes an error object, which needs a realm.
      JS::RealmOptions options;
      JS::RootedObject global(
          cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
      std::optional<JSAutoRealm> realm;
      if (global) {
        realm.emplace(cx, global);
        if (AllocMeter::Installed()) AllocMeter::LearnSites(cx);
      }
      Drain(ctx, global ? cx : nullptr);
    }
    // Every program compiled here must be gone before its context: the engine needs that.
    JS_DestroyContext(cx);
  }

  void Drain(const base::Context& ctx, JSContext* cx) {
    for (;;) {
      std::function<void(JSContext*)> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, ctx.Token(), [&] { return !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job(cx);
    }
  }

  bool initialised_ = false;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void(JSContext*)>> queue_;  // guarded by mu_
  std::optional<base::Task> compiler_;
};

}  // namespace

ThreadVm* ThreadVm::ForThread() {
  Engine::Get();
  thread_local std::unique_ptr<ThreadVm> vm;
  if (!vm) {
    auto made = std::make_unique<ThreadVm>();
    if (made->cx_ == nullptr) return nullptr;
    vm = std::move(made);
  }
  return vm.get();
}

namespace {

double Engine::ScriptNow(double realNow, JSContext* cx) {
  auto* vm = static_cast<ThreadVm*>(JS_GetContextPrivate(cx));
  if (vm == nullptr || vm->RunClock() == nullptr) return realNow;
  // Microseconds since 1970, as the engine counts.
  return static_cast<double>(vm->RunClock()->Now().UnixNano() / 1000);
}

std::string PropertyText(JSContext* cx, JS::HandleObject obj, const char* name, bool* present) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, name, &v)) {
    JS_ClearPendingException(cx);
    v.setUndefined();
  }
  if (present != nullptr) *present = !v.isUndefined();
  if (v.isUndefined()) return {};
  return ValueTextHead(cx, v);
}

}  // namespace

std::size_t ProcessHeapInUse() {
#if defined(TV_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  // The arenas' chunks in use and the blocks mapped on their own (each one a live allocation).
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return 0;
#endif
}

base::Result<ProgramPtr> CompileScript(std::string_view code) {
  if (base::TrimSpace(code).empty()) return base::Fail("the script is empty");
  if (code.size() > kMaxScriptBytes) {
    return base::Failf("the script is {} bytes; the runtime takes at most {}", code.size(),
                       kMaxScriptBytes);
  }
  const auto lines = static_cast<std::int64_t>(std::count(code.begin(), code.end(), '\n')) + 1;
  std::string wrapped = fmt::format("(function(){{{}\n}})", code);
  return Engine::Get().OnCompiler([&](JSContext* cx) -> base::Result<ProgramPtr> {
    if (cx == nullptr) return base::Fail("the script engine could not start");
    JS::CompileOptions options(cx);
    options.setFileAndLine("script", 1).setForceStrictMode();
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, wrapped.data(), wrapped.size(), JS::SourceOwnership::Borrowed)) {
      JS_ClearPendingException(cx);
      return base::Fail("the script engine is out of memory");
    }
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
    if (stencil)
      return std::make_shared<const Program>(std::move(stencil), lines, std::string(code));
    if (!JS_IsExceptionPending(cx)) return base::Fail("the script engine is out of memory");
    JS::ExceptionStack exception(cx);
    if (!JS::StealPendingExceptionStack(cx, &exception)) {
      JS_ClearPendingException(cx);
      return base::Fail("the script does not compile");
    }
    JS::ErrorReportBuilder report(cx);
    if (!report.init(cx, exception, JS::ErrorReportBuilder::NoSideEffects) ||
        report.report() == nullptr) {
      JS_ClearPendingException(cx);
      return base::Fail("the script does not compile");
    }
    const JSErrorReport* r = report.report();
    std::string text = report.toStringResult().c_str();
    std::int64_t line = r->lineno;
    if (r->errorNumber == JSMSG_OVER_RECURSED) {
      text = "SyntaxError: the script nests too deep";
      // The parser gives up without a position: name the line where the nesting is deepest.
      if (line == 0) line = DeepestLine(code);
    }
    return base::Fail(
        SyntaxMessage(fmt::format("{} at script:{}:{}", text, line, r->column), lines));
  });
}

struct ScriptRealm::State {
  ThreadVm* vm = nullptr;
  std::optional<JS::PersistentRootedObject> global;
  std::optional<JSAutoRealm> realm;
};

ScriptRealm::ScriptRealm(base::Clock& clock, std::size_t heap) : state_(std::make_unique<State>()) {
  ThreadVm* vm = ThreadVm::ForThread();
  if (vm == nullptr) return;
  JSContext* cx = vm->Cx();
  JSObject* zone = vm->RunZone();
  vm->Begin(&clock, heap == 0 ? kDefaultHeap : heap);
  state_->vm = vm;
  JS::RealmOptions options;
  if (zone != nullptr) options.creationOptions().setNewCompartmentInExistingZone(zone);
  for (int attempt = 0; attempt < 2; ++attempt) {
    JSObject* made =
        JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
    if (made != nullptr) {
      state_->global.emplace(cx, made);
      break;
    }
    JS_ClearPendingException(cx);
    JS_GC(cx);
  }
  if (!state_->global) return;
  state_->realm.emplace(cx, *state_->global);
  JS::RootedObject global(cx, *state_->global);
  // The standard classes resolve lazily, as a script first names them.
  bool ok = true;
  for (std::string_view name : kDroppedGlobals) {
    ok = ok && JS_DeleteProperty(cx, global, std::string(name).c_str());
  }
  // Searches that a stop can end, whatever the lengths of their texts.
  ok = ok && BoundSearches(cx);
  if (!ok) {
    JS_ClearPendingException(cx);
    state_->realm.reset();
    state_->global.reset();
  }
}

ScriptRealm::~ScriptRealm() {
  if (state_->vm == nullptr) return;
  state_->realm.reset();
  state_->global.reset();
  state_->vm->End();
}

bool ScriptRealm::Ok() const { return state_->global.has_value(); }
JSContext* ScriptRealm::Cx() const { return state_->vm != nullptr ? state_->vm->Cx() : nullptr; }
JSObject* ScriptRealm::Global() const { return state_->global ? state_->global->get() : nullptr; }

void ScriptRealm::Interrupt(std::string reason) {
  if (state_->vm != nullptr) state_->vm->Interrupt(std::move(reason));
}
void ScriptRealm::ClearInterrupt() {
  if (state_->vm == nullptr) return;
  state_->vm->ClearInterrupt();
  // A script that filled the heap left it full of its garbage: collect, so that what runs next
  // in the realm (a recovery, the state export) has room again.
  if (state_->vm->TakeOutOfMemory()) JS_GC(state_->vm->Cx());
}
void ScriptRealm::SetHost(void* host) {
  if (state_->vm != nullptr) state_->vm->SetHost(host);
}
void* ScriptRealm::Host(JSContext* cx) {
  auto* vm = static_cast<ThreadVm*>(JS_GetContextPrivate(cx));
  return vm != nullptr ? vm->Host() : nullptr;
}
bool ScriptRealm::Interrupted() const { return state_->vm != nullptr && state_->vm->Interrupted(); }
void ScriptRealm::StopHere(std::string reason) {
  if (state_->vm != nullptr) state_->vm->StopHere(std::move(reason));
}
void ScriptRealm::CheckMemory() {
  if (state_->vm != nullptr) state_->vm->CheckMemory();
}
void ScriptRealm::SetMemoryText(std::string text) {
  if (state_->vm != nullptr) state_->vm->SetMemoryText(std::move(text));
}

ScriptFailure ScriptRealm::TakeFailure() {
  using Kind = ScriptFailure::Kind;
  if (state_->vm == nullptr) return {.kind = Kind::kOther, .message = "no script engine"};
  JSContext* cx = state_->vm->Cx();
  // The script has unwound: what reads its failure is not refused memory for its stop.
  state_->vm->StopTaken();
  if (auto stopped = state_->vm->Stopped()) {
    JS_ClearPendingException(cx);
    return {.kind = Kind::kInterrupted, .message = stopped->first, .line = stopped->second};
  }
  if (!JS_IsExceptionPending(cx)) {
    if (state_->vm->OutOfMemory()) {
      return {.kind = Kind::kOutOfMemory, .message = state_->vm->MemoryText()};
    }
    return {.kind = Kind::kOther, .message = "the script engine stopped the script"};
  }
  JS::ExceptionStack exception(cx);
  if (!JS::StealPendingExceptionStack(cx, &exception)) {
    JS_ClearPendingException(cx);
    return {.kind = Kind::kOther, .message = "the script's exception could not be read"};
  }
  JS::RootedValue thrown(cx, exception.exception());
  JS::RootedObject stack(cx, exception.stack());
  // An error object keeps the stack of where it was made: the line of a throw, also once a
  // finally block (a counted function's) has thrown it again further on.
  if (thrown.isObject()) {
    JS::RootedObject obj(cx, &thrown.toObject());
    if (JSObject* own = JS::ExceptionStackOrNull(obj)) stack = own;
  }
  const std::int64_t line = FirstLine(cx, stack);
  if (thrown.isObject()) {
    JS::RootedObject obj(cx, &thrown.toObject());
    if (JSErrorReport* report = JS_ErrorFromException(cx, obj);
        report != nullptr && report->errorNumber == JSMSG_OVER_RECURSED) {
      // The engine's guard is on the bytes of its stack: a deep chain of the script's calls
      // reaches it with many frames, a pattern or a built-in that recursed inside with few.
      if (ScriptFrames(cx, stack, kDeepFrames) < kDeepFrames) {
        return {.kind = Kind::kException, .message = StackSpentMessage(), .line = line};
      }
      // The frame that found no room may be a call just begun, at its function's first line:
      // the line of the call is its caller's.
      const std::int64_t caller = CallerLine(cx, stack);
      return {
          .kind = Kind::kTooDeep, .message = TooDeepMessage(), .line = caller > 0 ? caller : line};
    }
    bool hasName = false;
    std::string name = PropertyText(cx, obj, "name", &hasName);
    std::string message = PropertyText(cx, obj, "message", nullptr);
    if (hasName && !name.empty() && name != "Error") message = name + ": " + message;
    if (message.empty()) message = ValueTextHead(cx, thrown);
    // Reading them ran script code (a getter, a toString) that was stopped.
    if (auto stopped = state_->vm->Stopped()) {
      return {.kind = Kind::kInterrupted, .message = stopped->first, .line = stopped->second};
    }
    return {.kind = Kind::kException, .message = Cut500(message), .line = line};
  }
  // The engine's own out-of-memory error, uncaught: the run ends with the budget's text, as it
  // does when the stop is what ends it.
  if (thrown.isString() && state_->vm->OutOfMemory()) {
    return {.kind = Kind::kOutOfMemory, .message = state_->vm->MemoryText(), .line = line};
  }
  return {.kind = Kind::kException, .message = Cut500(ValueTextHead(cx, thrown)), .line = line};
}

std::expected<std::string, ScriptFailure> ScriptRealm::Run(const Program& program) {
  // A line past the script's own is the wrapper's closing one: the script's last line.
  auto failed = [&] {
    ScriptFailure f = TakeFailure();
    f.line = std::min(f.line, program.Lines());
    return std::unexpected(std::move(f));
  };
  if (!Ok()) {
    return std::unexpected(ScriptFailure{.kind = ScriptFailure::Kind::kOutOfMemory,
                                         .message = "the script engine could not make a realm"});
  }
  JSContext* cx = Cx();
  JS::CompileOptions options(cx);
  options.setFileAndLine("script", 1).setForceStrictMode();
  JS::InstantiateOptions instantiate(options);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, program.Stencil()));
  JS::RootedValue fn(cx);
  if (!script || !JS_ExecuteScript(cx, script, &fn)) return failed();
  if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
    return std::unexpected(ScriptFailure{.kind = ScriptFailure::Kind::kOther,
                                         .message = "the script did not compile to a function"});
  }
  JS::RootedValue result(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &result)) {
    return failed();
  }
  // The promise reactions the script queued, and those they queue in turn. A reaction catches
  // its own exceptions (they reject its promise); a failed call is a stop, a deep recursion or a
  // full heap, and ends the run like one in the function.
  std::string text = result.isNullOrUndefined() ? std::string() : Cut500(ValueTextHead(cx, result));
  // The value's toString was stopped: the run did not end well.
  if (state_->vm->Stopped()) return failed();
  if (!RunJobs()) return failed();
  return text;
}

void ScriptRealm::DropJobs() {
  if (state_->vm != nullptr) state_->vm->Jobs().Clear();
}

bool ScriptRealm::RunJobs() {
  if (!Ok()) return true;
  JSContext* cx = Cx();
  RealmJobs& jobs = state_->vm->Jobs();
  for (JS::RootedObject job(cx, jobs.Take()); job; job = jobs.Take()) {
    JS::RootedValue ignored(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
      return false;
    }
  }
  return true;
}

}  // namespace tarveloquin::protocols::sequence
