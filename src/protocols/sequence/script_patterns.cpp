#include "protocols/sequence/script_patterns.hpp"

#include <fmt/format.h>
#include <js/CallAndConstruct.h>
#include <js/CallArgs.h>
#include <js/PropertyAndElement.h>
#include <js/RegExp.h>
#include <js/String.h>
#include <js/ValueArray.h>
#include <jsapi.h>
#include <jsfriendapi.h>

namespace tarveloquin::protocols::sequence {
namespace {

bool BoundedExec(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.thisv().isObject()) {
    JS::RootedObject re(cx, &args.thisv().toObject());
    bool isRegExp = false;
    if (!JS::ObjectIsRegExp(cx, re, &isRegExp)) return false;
    if (isRegExp) {
      JSString* source = JS::GetRegExpSource(cx, re);
      if (source == nullptr) return false;
      if (const std::size_t units = JS_GetStringLength(source); units > kMostPatternUnits) {
        JS_ReportErrorUTF8(cx, "%s",
                           fmt::format("the regular expression is {} characters long; a script's "
                                       "may be at most {}",
                                       units, kMostPatternUnits)
                               .c_str());
        return false;
      }
    }
  }
  // Anything else is the engine's own to refuse, with its own error.
  JS::RootedValue own(cx, js::GetFunctionNativeReserved(&args.callee(), 0));
  JS::RootedValueVector params(cx);
  if (!params.append(args.array(), args.length())) return false;
  return JS::Call(cx, args.thisv(), own, params, args.rval());
}

}  // namespace

bool BoundPatterns(JSContext* cx) {
  JS::RootedObject proto(cx);
  if (!JS_GetClassPrototype(cx, JSProto_RegExp, &proto)) return false;
  JS::RootedValue own(cx);
  if (!JS_GetProperty(cx, proto, "exec", &own)) return false;
  JSFunction* fun = js::NewFunctionWithReserved(cx, &BoundedExec, 1, 0, "exec");
  if (fun == nullptr) return false;
  JS::RootedObject made(cx, JS_GetFunctionObject(fun));
  js::SetFunctionNativeReserved(made, 0, own);
  // As the engine's own: writable, configurable, not enumerable.
  return JS_DefineProperty(cx, proto, "exec", made, 0);
}

}  // namespace tarveloquin::protocols::sequence
