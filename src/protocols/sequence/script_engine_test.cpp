#include "protocols/sequence/script_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarveloquin::protocols::sequence {
namespace {

// Compiles and runs `code` once in a fresh realm on `clock`.
std::expected<std::string, ScriptFailure> RunScriptCode(std::string_view code, base::Clock& clock) {
  auto prog = CompileScript(code);
  if (!prog) return std::unexpected(ScriptFailure{.message = "compile: " + prog.error().Message()});
  ScriptRealm realm(clock);
  return realm.Run(**prog);
}

std::string RepeatText(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(CompileScript, RefusesEmptyAndOversizedBodiesAndReportsSyntaxByLine) {
  struct Case {
    std::string code;
    std::string error;  // empty: compiles
  };
  const std::string exact = "//" + std::string(kMaxScriptBytes - 2, 'x');
  const Case cases[] = {
      {"return 1", ""},
      {"let a = [1, 2].map((x) => x * 2);\nclass A {}\nreturn `${a}`;", ""},
      {exact, ""},
      {exact + "x", "the script is 65537 bytes; the runtime takes at most 65536"},
      {" \n\t\n ", "the script is empty"},
      {"", "the script is empty"},
      {"var a = 1;\nvar b = ;\n", "line 2: expected expression, got ';'"},
      // An unclosed brace is found on the wrapper's closing line: held to the body's last line.
      {"var a = 1;\nif (a) {", "line 2: expected expression, got ')'"},
      {"x = 010;",
       "line 1: \"0\"-prefixed octal literals are deprecated; use the \"0o\" prefix "
       "instead"},
      {"with (Math) {}", "line 1: strict mode code may not contain 'with' statements"},
      // The parser's own depth limit gives no position: the deepest line is named.
      {"let a = '(((';\n// [[[[\nreturn " + std::string(20000, '[') + std::string(20000, ']') +
           ";\n",
       "line 3: the script nests too deep"},
      {"let a = 1;\n\nlet b =\n" + std::string(20000, '(') + "1" + std::string(20000, ')') + ";",
       "line 4: the script nests too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.substr(0, 60));
    auto prog = CompileScript(c.code);
    if (c.error.empty()) {
      EXPECT_TRUE(prog) << prog.error().Message();
    } else {
      ASSERT_FALSE(prog);
      EXPECT_EQ(prog.error().Message(), c.error);
    }
  }
}

TEST(SyntaxMessage, TakesOnlyAFullPositionSuffix) {
  struct Case {
    std::string error;
    std::int64_t lines;
    std::string want;
  };
  const Case cases[] = {
      {"SyntaxError: unexpected token at script:3:7", 5, "line 3: unexpected token"},
      {"SyntaxError: missing } at script:9:1", 4, "line 4: missing }"},
      {"unexpected token at script:2:1", 5, "line 2: unexpected token"},
      {"SyntaxError: no position", 5, "no position"},
      {"SyntaxError: bad at script:2", 5, "bad at script:2"},
      {"SyntaxError: bad at script::1", 5, "bad at script::1"},
      {"SyntaxError: bad at other:2:1", 5, "bad at other:2:1"},
      {"SyntaxError: bad at script:2:1 and more", 5, "bad at script:2:1 and more"},
      {"SyntaxError: huge at script:99999999999999999999999:1", 3, "line 3: huge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(SyntaxMessage(c.error, c.lines), c.want);
  }
}

TEST(CompileScript, CompilesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> compiled{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        if (CompileScript("return " + std::to_string(i * 100 + j))) ++compiled;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(compiled.load(), 80);
}

// Mutated programs, deep nesting among them, either compile or fail with a sentence; the
// compiled ones run (bounded by the stack quota) without bringing the process down.
TEST(CompileScript, MutatedProgramsCompileOrFailCleanly) {
  const std::vector<std::string> seeds = {
      "var s = 0; for (let i = 0; i < 10; i++) { s += i; } return s;",
      "function f(n) { return n <= 1 ? 1 : n * f(n - 1); } return f(5);",
      "const o = {a: [1, {b: 'x'}], c: (y) => y + 1}; return JSON.stringify(o);",
      "try { throw new Error('e'); } catch (e) { return e.message; } finally { }",
      std::string(5000, '(') + "1" + std::string(5000, ')'),
      std::string(3000, '[') + std::string(3000, ']'),
      "return " + std::string(2000, '{') + std::string(2000, '}'),
  };
  const std::string alphabet = "(){}[];,.=+-*/'\"`\\\n 0aA$_<>!?:|&^~#@%";
  std::mt19937 rng(55);
  base::FakeClock clock;
  int compiled = 0;
  for (int round = 0; round < 300; ++round) {
    std::string code = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !code.empty(); ++e) {
      const std::size_t at = rng() % code.size();
      switch (rng() % 3) {
        case 0:
          code[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          code.erase(at, 1 + rng() % 3);
          break;
        default:
          code.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    auto prog = CompileScript(code);
    if (!prog) {
      EXPECT_FALSE(prog.error().Message().empty());
      continue;
    }
    ++compiled;
    if (code.find("for") != std::string::npos || code.find("f(") != std::string::npos) continue;
    ScriptRealm realm(clock);
    (void)realm.Run(**prog);
  }
  EXPECT_GT(compiled, 0);
}

TEST(ScriptRealm, HoldsTheStandardObjectsOnly) {
  const std::string standard =
      "AggregateError,Array,ArrayBuffer,BigInt,BigInt64Array,BigUint64Array,Boolean,DataView,Date,"
      "Error,EvalError,Float32Array,Float64Array,Function,Infinity,Int16Array,Int32Array,"
      "Int8Array,Intl,JSON,Map,Math,NaN,Number,Object,Promise,Proxy,RangeError,ReferenceError,"
      "Reflect,RegExp,Set,String,Symbol,SyntaxError,TypeError,URIError,Uint16Array,Uint32Array,"
      "Uint8Array,Uint8ClampedArray,WeakMap,WeakSet,decodeURI,decodeURIComponent,encodeURI,"
      "encodeURIComponent,escape,eval,globalThis,isFinite,isNaN,parseFloat,parseInt,undefined,"
      "unescape";
  base::FakeClock clock;
  auto got = RunScriptCode("const want = '" + standard +
                               "'.split(',');\n"
                               "const have = Object.getOwnPropertyNames(globalThis).sort();\n"
                               "return JSON.stringify([have.filter((n) => !want.includes(n)),\n"
                               "                       want.filter((n) => !have.includes(n))]);",
                           clock);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "[[],[]]");  // nothing more, nothing less
}

TEST(ScriptRealm, ReadsDateFromTheRunsClockAndKeepsNothingBetweenRuns) {
  base::FakeClock clock(base::Time::FromUnixMilli(1'767'600'000'123));
  auto now = RunScriptCode("return Date.now() + ' ' + new Date().toISOString()", clock);
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_EQ(*now, "1767600000123 2026-01-05T08:00:00.123Z");

  // What a run changes of its global and its standard objects, the next run of the same program
  // on the same thread does not see: each answers as the first did, in a zone of its own or in
  // the one the thread's runs share.
  struct Case {
    const char* code;
    const char* first;
  };
  const Case cases[] = {
      {"globalThis.n = (globalThis.n || 0) + 1; return n;", "1"},
      {"Array.prototype.n = ([].n || 0) + 1; return [].n;", "1"},
      {"const was = Object.isFrozen(Object.prototype);\nObject.freeze(Object.prototype);\n"
       "return was;",
       "false"},
      {"const had = RegExp.$1;\n/(zz)/.test('zz');\nreturn '[' + had + ']';", "[]"},
      {"const was = Math.max(1, 2);\nMath.max = () => 0;\nreturn was;", "2"},
      {"const f = function () {};\nconst was = typeof Function.prototype.seen;\n"
       "Object.getPrototypeOf(f).seen = 1;\nreturn was;",
       "undefined"},
      {"const was = [typeof Error.prepareStackTrace, new Date(0).getTime(), String([])];\n"
       "Error.prepareStackTrace = () => 'x';\nDate.prototype.getTime = () => 5;\n"
       "Object.prototype.toString = Array.prototype.join = () => 'mine';\n"
       "return `${was[0]},${was[1]},${was[2]}`;",
       "undefined,0,"},
      {"const was = [RegExp.input, typeof Promise.prototype.then, Symbol.prototype.x];\n"
       "/(zz)/.test('secret zz');\nPromise.prototype.then = 5;\nSymbol.prototype.x = 1;\n"
       "Object.defineProperty(globalThis, 'Array', {value: 1, configurable: false});\n"
       "return was.join();",
       ",function,"},
  };
  // A run ended at its memory budget in the middle of changing them leaves nothing either.
  auto spent = CompileScript(
      "Array.prototype.x = 1;\nObject.prototype.y = 2;\nconst a = [];\n"
      "for (;;) a.push('x'.repeat(1000) + a.length);");
  auto look = CompileScript("return [[].x, ({}).y, typeof Array.prototype.x].join();");
  ASSERT_TRUE(spent && look);
  for (RunZones zones : {RunZones::kShared, RunZones::kOwn}) {
    SetRunZones(zones);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.code);
      auto prog = CompileScript(c.code);
      ASSERT_TRUE(prog) << prog.error().Message();
      for (int run = 0; run < 3; ++run) {
        ScriptRealm realm(clock);
        auto got = realm.Run(**prog);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.first) << "run " << run + 1;
      }
    }
    for (int run = 0; run < 2; ++run) {
      {
        ScriptRealm realm(clock, 16u << 20);
        auto got = realm.Run(**spent);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "the script used more than 16 MB of memory");
      }
      ScriptRealm realm(clock);
      auto got = realm.Run(**look);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, ",,undefined");
    }
  }
  SetRunZones(RunZones::kShared);
}

TEST(ScriptRealm, TellsFailuresApart) {
  using Kind = ScriptFailure::Kind;
  struct Case {
    std::string code;
    Kind kind;
    std::string message;
    std::int64_t line;
  };
  const Case cases[] = {
      {"\n\nthrow new Error('boom');", Kind::kException, "boom", 3},
      {"throw new TypeError('x');", Kind::kException, "TypeError: x", 1},
      {"\nthrow 'plain';", Kind::kException, "plain", 2},
      {"throw {name: 'Custom', message: 'm'};", Kind::kException, "Custom: m", 1},
      {"throw {};", Kind::kException, "[object Object]", 1},
      {"throw {name: 'Error', message: 'only'};", Kind::kException, "only", 1},
      {"let a = 1;\nundeclared = 2;", Kind::kException,
       "ReferenceError: assignment to undeclared variable undeclared", 2},
      {"function f() { return f() + 1; }\nreturn f();", Kind::kTooDeep, TooDeepMessage(), 1},
      {"throw new Error('x'.repeat(600));", Kind::kException, std::string(500, 'x') + "…", 1},
      // Thrown inside a function: the line of the throw, whatever is thrown.
      {"function f() {\n  throw 'value too high';\n}\nreturn f();", Kind::kException,
       "value too high", 2},
      {"function f() {\n  throw 42;\n}\nreturn f();", Kind::kException, "42", 2},
      {"const f = () => {\n  throw {name: 'Custom', message: 'm'};\n};\nreturn f();",
       Kind::kException, "Custom: m", 2},
      {"function f() {\n  try { null.x; } catch (e) { throw e.message; }\n}\nreturn f();",
       Kind::kException, "null has no properties", 2},
      // A pattern that backtracks past the stack is not a deep recursion of the script's.
      {"const s = 'ab'.repeat(5e6);\nreturn String(/(a|b)*c/.exec(s));", Kind::kException,
       StackSpentMessage(), 2},
      // Raised inside a built-in that the engine writes in JavaScript: the script's line.
      {"\n\nreturn [].reduce((a, b) => a);", Kind::kException,
       "TypeError: reduce of empty array with no initial value", 3},
  };
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto got = RunScriptCode(c.code, clock);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().line, c.line);
  }
}

TEST(ScriptRealm, GivesTheReturnedValuesTextForm) {
  struct Case {
    std::string code, want;
  };
  const Case cases[] = {
      {"return 42", "42"},
      {"return null", ""},
      {"return undefined", ""},
      {"let a = 1;", ""},
      {"return [1, 'a', true]", "1,a,true"},
      {"return 0.1 + 0.2", "0.30000000000000004"},
      // Cut at 500 bytes on a character boundary: 250 two-byte characters.
      {"return 'é'.repeat(300)", RepeatText("é", 250) + "…"},
  };
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto got = RunScriptCode(c.code, clock);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// Promise reactions run once the function has returned, in the same realm, before the run ends.
TEST(ScriptRealm, RunsThePromiseReactionsTheScriptQueued) {
  struct Case {
    std::string code, want;
  };
  const Case cases[] = {
      {"Promise.resolve(2).then((x) => { globalThis.v = x * 2; });\nreturn 'queued';", "4"},
      {"(async () => { await null; await null; globalThis.v = 'after await'; })();", "after await"},
      // A reaction that throws rejects its own promise; the run goes on.
      {"Promise.resolve().then(() => { throw new Error('e'); })\n"
       "    .catch((e) => { globalThis.v = 'caught ' + e.message; });",
       "caught e"},
  };
  auto read = CompileScript("return globalThis.v");
  ASSERT_TRUE(read);
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto prog = CompileScript(c.code);
    ASSERT_TRUE(prog) << prog.error().Message();
    ScriptRealm realm(clock);
    auto got = realm.Run(**prog);
    ASSERT_TRUE(got) << got.error().message;
    auto v = realm.Run(**read);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, c.want);
  }
  // A realm's reactions that were left (its run failed) never run in the next realm.
  auto left = CompileScript(
      "Promise.resolve().then(() => { globalThis.v = 'leaked'; });\n"
      "throw new Error('first');");
  ASSERT_TRUE(left);
  {
    ScriptRealm realm(clock);
    ASSERT_FALSE(realm.Run(**left));
  }
  ScriptRealm next(clock);
  auto v = next.Run(**read);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "");
}

// Calls nest at least 500 deep, whatever their frames hold and however they are written; a
// recursion without end fails with the depth text, on the line of the call that went too deep.
TEST(ScriptRealm, StopsRunawayRecursionAndLetsFiveHundredCallsNest) {
  struct Case {
    std::string name, code;  // defines f(n), which nests n calls of its own
    std::int64_t line;       // of its call of itself
    int fits = 500;          // the largest n whose calls fit
  };
  const Case cases[] = {
      {"plain", "function f(n) {\n  return n <= 1 ? 1 : 1 + f(n - 1);\n}", 2},
      {"ten locals",
       "function f(n) {\n  let a = n, b = a + 1, c = b + 1, d = c + 1, e = d + 1, g = e + 1;\n"
       "  let h = g + 1, i = h + 1, j = i + 1, k = j + 1;\n"
       "  return n <= 1 ? k - j : 1 + f(n - 1) + k - k;\n}",
       4},
      {"after wide characters",
       "const s = 'é€😀'; function f(n) { const t = '😀';\n  return n <= 1 ? 1 : 1 + f(n - 1);\n}",
       2},
      // Carriage returns end lines; a line separator inside a text does not in the engine's stack
      // lines (it does in some other engines', which would say 4).
      {"after other line ends",
       "const s = 'a\u2028b';\r\nconst f = (n) =>\r  (n <= 1 ? 1 : 1 + f(n - 1));", 3},
      {"arrow", "const f = (n) =>\n  (n <= 1 ? 1 : 1 + f(n - 1));", 2},
      {"method", "const o = {f(n) {\n  return n <= 1 ? 1 : 1 + o.f(n - 1);\n}};\nconst f = o.f;",
       2},
      {"through a built-in",
       "function f(n) {\n  return n <= 1 ? 1 : 1 + [n - 1].map((m) => f(m))[0];\n}", 2, 250},
      {"arrow in arrow", "const f = (n) => (() =>\n  (n <= 1 ? 1 : 1 + f(n - 1)))();", 2, 250},
      {"caught and thrown again",
       "function f(n) {\n  try { return n <= 1 ? 1 : 1 + f(n - 1); } catch (e) { throw e; }\n}", 2},
  };
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where each level makes two calls, 250 levels are 500 calls.
    auto fits = RunScriptCode(c.code + fmt::format("\nreturn f({});", c.fits), clock);
    ASSERT_TRUE(fits) << fits.error().message;
    auto deep = RunScriptCode(c.code + "\nreturn f(1e6);", clock);
    ASSERT_FALSE(deep) << *deep;
    EXPECT_EQ(deep.error().kind, ScriptFailure::Kind::kTooDeep);
    EXPECT_EQ(deep.error().message, TooDeepMessage());
    EXPECT_EQ(deep.error().line, c.line);
  }
  // A script that catches the stop goes on from where it caught it, nothing of it left behind.
  auto caught = RunScriptCode(
      "function f(n) { return n <= 1 ? 1 : 1 + f(n - 1); }\n"
      "let first;\ntry { f(1e6); } catch (e) { first = 'caught'; }\n"
      "return first + ' ' + f(500);",
      clock);
  ASSERT_TRUE(caught) << caught.error().message;
  EXPECT_EQ(*caught, "caught 500");
  // A function's text is the one written.
  auto text = RunScriptCode(
      "const f = (n) =>\n  (n + 1);\nfunction g(a) { return a; }\n"
      "return String(f) + '|' + g.toString();",
      clock);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "(n) =>\n  (n + 1)|function g(a) { return a; }");
}

// The depth guard changes nothing a script can see: scopes, hoisting, `this`, `arguments`,
// `super`, `new.target`, accessors, classes and the names it may use.
TEST(ScriptRealm, TheDepthGuardKeepsWhatAScriptMeans) {
  struct Case {
    std::string name, code, want;
  };
  const Case cases[] = {
      {"names of its own",
       "return [typeof text, typeof added, typeof __callDepth$, typeof __tooDeep$].join();",
       "undefined,undefined,undefined,undefined"},
      {"function text as written",
       "function g() {}\nfunction f(){g();}\nconst h = (a) => a * 2;\n"
       "return [String(f), String(h), (function named() { return 1; }).toString()].join('|');",
       "function f(){g();}|(a) => a * 2|function named() { return 1; }"},
      {"eval and new Function",
       "return String(new Function('a', 'return a + 1')(1)) + ' ' + String(eval('2 + 2'));", "2 4"},
      {"defaults and arguments",
       "function f(a, b = a + 1) { return arguments.length + ':' + b; }\n"
       "return f(1) + ' ' + f(1, 5);",
       "1:2 2:5"},
      {"this in arrows",
       "const o = {v: 7, m() { return [1].map(() => this.v)[0]; }};\nreturn String(o.m());", "7"},
      {"accessors",
       "let seen = 0;\nconst o = {get x() { return 3; }, set x(v) { seen = v; }};\no.x = 9;\n"
       "return o.x + ' ' + seen;",
       "3 9"},
      {"classes, super and new.target",
       "class A {\n  constructor(v) { this.v = v; this.t = new.target.name; }\n"
       "  m() { return this.v; }\n}\n"
       "class B extends A { m() { return super.m() * 2; } }\nclass C extends A {}\n"
       "const b = new B(4), c = new C(5);\nreturn b.m() + ' ' + b.t + ' ' + c.m() + ' ' + c.t;",
       "8 B 5 C"},
      {"hoisting and blocks",
       "function f() { return g() + h; function g() { return 'g'; } }\nvar h = 'h';\n"
       "function k(x) {\n  if (x) { function inner() { return 'in'; } return inner(); }\n"
       "  return 'out';\n}\n"
       "return f() + ' ' + k(true) + ' ' + k(false);",
       "gh in out"},
      {"labels and finally",
       "function f() { outer: for (let i = 0; i < 3; i++) { for (;;) { continue outer; } }\n"
       "  try { return 'a'; } finally { } }\nreturn f();",
       "a"},
      {"arrow returning an object", "const f = (x) => ({x});\nreturn JSON.stringify(f(2));",
       "{\"x\":2}"},
      {"generators and async", "function* g() { yield 1; yield 2; }\nreturn [...g()].join();",
       "1,2"},
  };
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunScriptCode(c.code, clock);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  // Programs with classes are guarded too.
  auto deep = RunScriptCode(
      "class A { m(n) { return n <= 1 ? 1 : 1 + this.m(n - 1); } }\nclass B extends A {}\n"
      "return new B().m(1e6);",
      clock);
  ASSERT_FALSE(deep) << *deep;
  EXPECT_EQ(deep.error().kind, ScriptFailure::Kind::kTooDeep);
  EXPECT_EQ(deep.error().line, 1);
}

// The depth is guarded in every program, whatever else it holds: empty functions, comments
// around an arrow, functions declared beside a `var` of their name.
TEST(ScriptRealm, GuardsDepthWhateverElseTheProgramHolds) {
  struct Case {
    std::string name, code;  // defines f(n), which nests n calls of its own
    std::int64_t line;       // of its call of itself
  };
  const Case cases[] = {
      {"an empty arrow",
       "const noop = () => {};\nfunction f(n) {\n  noop(); return n <= 1 ? 1 : 1 + f(n - 1);\n}",
       3},
      {"an empty function inside",
       "function f(n) { function e() {}\n  return n <= 1 ? 1 : 1 + f(n - 1);\n}", 2},
      {"a comment after the arrow", "const f = (n) => /* => */\n  n <= 1 ? 1 : 1 + f(n - 1);", 2},
      {"a line comment after the arrow", "const f = (n) => // => x\n  n <= 1 ? 1 : 1 + f(n - 1);",
       2},
      {"an arrow in a default", "const f = (n, g = (m) => m) =>\n  n <= 1 ? 1 : 1 + f(g(n - 1));",
       2},
      {"a function beside a var of its name",
       "function h() { var g; function g() {} }\n"
       "function f(n) {\n  return n <= 1 ? 1 : 1 + f(n - 1);\n}",
       3},
  };
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fits = RunScriptCode(c.code + "\nreturn f(499);", clock);
    ASSERT_TRUE(fits) << fits.error().message;
    auto deep = RunScriptCode(c.code + "\nreturn f(1e6);", clock);
    ASSERT_FALSE(deep) << *deep;
    EXPECT_EQ(deep.error().kind, ScriptFailure::Kind::kTooDeep);
    EXPECT_EQ(deep.error().line, c.line);
  }
}

// The largest script, one line of ten thousand functions after a wide character, compiles in
// a moment, and its depth is guarded.
TEST(ScriptRealm, CompilesALargeScriptOfManyFunctionsPromptly) {
  std::string code = "const s = '😀', a = [";
  while (code.size() < kMaxScriptBytes - 200) code += "()=>{},";
  code += "];\nfunction f(n) { return n <= 1 ? a.length : 1 + f(n - 1); }\nreturn f(";
  const auto start = std::chrono::steady_clock::now();
  auto prog = CompileScript(code + "1);");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(prog) << prog.error().Message();
  EXPECT_LT(took, std::chrono::seconds(4));
  base::FakeClock clock;
  auto fits = RunScriptCode(code + "500);", clock);
  ASSERT_TRUE(fits) << fits.error().message;
  auto deep = RunScriptCode(code + "1e6);", clock);
  ASSERT_FALSE(deep) << *deep;
  EXPECT_EQ(deep.error().kind, ScriptFailure::Kind::kTooDeep);
}

// The budget is the run's own memory: what other threads of the process allocate meanwhile is
// not the script's.
TEST(ScriptRealm, WhatOtherThreadsAllocateIsNotTheScriptsMemory) {
  base::FakeClock clock;
  auto prog = CompileScript(
      "let s = 0;\nfor (let i = 0; i < 200; i++) {\n  const a = new Float64Array(1 << 17);\n"
      "  a[0] = i;\n  s += a[0];\n}\nreturn s;");
  ASSERT_TRUE(prog) << prog.error().Message();
  ScriptRealm realm(clock, std::size_t{16} << 20);
  // Another part of the gateway holds 48 MB from after the run started until it ends.
  std::vector<char> foreign(std::size_t{48} << 20, 1);
  auto got = realm.Run(**prog);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "19900");
  EXPECT_EQ(foreign[foreign.size() / 2], 1);
}

// 500 nested calls of an ordinary function always fit.
TEST(ScriptRealm, RunsFiveHundredNestedCalls) {
  base::FakeClock clock;
  auto got = RunScriptCode(
      "function f(n, a, b) { const x = [a, b, n]; return n <= 0 ? 0 : 1 + f(n - 1, x, {a}); }\n"
      "return f(499, 1, 2);",
      clock);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "499");
}

// The largest growth of the process's heap while `run` runs, sampled by another thread.
template <typename Fn>
std::size_t PeakGrowth(Fn run) {
  const std::size_t before = ProcessHeapInUse();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::size_t now = ProcessHeapInUse();
      if (now > before && now - before > peak.load()) peak.store(now - before);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  run();
  done.store(true);
  sampler.join();
  return peak.load();
}

// One call of a built-in that would make a value of a gigabyte or two is refused its memory once
// the run is past its budget: the run ends with the memory text at the line of the call, and the
// heap never grows to twice the budget. Names and symbols count as the rest does.
TEST(ScriptRealm, OneBuiltInCallCannotTakeMoreThanTheBudget) {
  struct Case {
    std::string name, code;
    std::int64_t line;
  };
  const Case cases[] = {
      {"join of 1 GB",
       "const a = new Array(1 << 20).fill('x'.repeat(1024));\nreturn a.join('').length;", 2},
      {"JSON.stringify of 1 GB",
       "const a = new Array(1 << 20).fill('x'.repeat(1024));\nreturn JSON.stringify(a).length;", 2},
      {"repeat to 1 GB, read", "\nreturn 'abcdefg'.repeat(1 << 27).indexOf('x');", 2},
      {"flattening 1 GB",
       "let s = '\\u4e00'.repeat(1 << 20);\nfor (let i = 0; i < 9; i++) s = s + s;\nreturn "
       "s.indexOf('x');",
       3},
      {"2 GB typed array, copied within",
       "const a = new Uint8Array(2 ** 31);\na.copyWithin(0, 1);\nreturn a.length;", 1},
      {"padEnd to 1 GB", "return 'x'.padEnd(2 ** 30 - 2, 'yz').indexOf('q');", 1},
      {"elements of 1 GB", "return new Array(2 ** 27).fill(0).length;", 1},
      // Long names: what the engine keeps for them (its atoms, the registry) is most of it.
      {"Symbol.for keys",
       "const k = 'k'.repeat(200), keep = [];\nfor (let i = 0; i < 2e7; i++) "
       "keep.push(Symbol.for(k + i));\nreturn 'done';",
       2},
      {"property names",
       "const k = 'k'.repeat(200), o = {};\nfor (let i = 0; i < 2e7; i++) o[k + i] = 1;\nreturn "
       "'done';",
       2},
  };
  constexpr std::size_t kBudget = std::size_t{16} << 20;
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prog = CompileScript(c.code);
    ASSERT_TRUE(prog) << prog.error().Message();
    std::expected<std::string, ScriptFailure> got;
    const std::size_t peak = PeakGrowth([&] {
      ScriptRealm realm(clock, kBudget);
      got = realm.Run(**prog);
    });
    ASSERT_FALSE(got) << "ran to its end past its budget: " << *got;
    EXPECT_EQ(got.error().message, "the script used more than 16 MB of memory");
    EXPECT_EQ(got.error().line, c.line);
    EXPECT_LT(peak, 2 * kBudget) << "peak " << peak;
  }
}

// Ordinary churn is not counted against the budget: strings, arrays and objects made and dropped
// all through a run come back as they are collected, wherever the engine frees them.
TEST(ScriptRealm, WhatARunDropsComesBackToItsBudget) {
  auto prog = CompileScript(
      "let kept = 0;\nfor (let i = 0; i < 3000; i++) {\n"
      "  const s = ('x' + i).repeat(20000);\n  const a = new Array(5000).fill(s);\n"
      "  const o = {s, a, n: new Float64Array(5000)};\n  kept += o.a.length + o.s.length;\n}\n"
      "return kept;");
  ASSERT_TRUE(prog) << prog.error().Message();
  base::FakeClock clock;
  ScriptRealm realm(clock, std::size_t{8} << 20);
  auto got = realm.Run(**prog);
  ASSERT_TRUE(got) << got.error().message;
}

// Each run's budget is its own growth of the heap: what the realms of earlier runs left for the
// collector never fills the next one's, however many runs a thread makes.
TEST(ScriptRealm, PastRunsDoNotUseUpTheNextOnesMemory) {
  auto prog = CompileScript(
      "const a = [];\nfor (let i = 0; i < 20000; i++) a.push({i});\nreturn a.length;");
  ASSERT_TRUE(prog) << prog.error().Message();
  base::FakeClock clock;
  for (int run = 0; run < 40; ++run) {
    ScriptRealm realm(clock, std::size_t{4} << 20);
    auto got = realm.Run(**prog);
    ASSERT_TRUE(got) << "run " << run << ": " << got.error().message;
    EXPECT_EQ(*got, "20000");
  }
  // The garbage they left does not widen a run's budget either: one that keeps allocating is
  // still stopped, well before it could take what the collector frees for it.
  auto greedy = CompileScript(
      "let n = 0;\nconst a = [];\nfor (;;) { a.push({n}); n++; if (n > 3e6) return n; }");
  ASSERT_TRUE(greedy) << greedy.error().Message();
  ScriptRealm realm(clock, std::size_t{4} << 20);
  auto got = realm.Run(**greedy);
  ASSERT_FALSE(got) << "a run allocated past its budget: " << *got;
  EXPECT_EQ(got.error().message, "the script used more than 4 MB of memory");
}

// The budget holds whatever a script fills: the engine's collected heap and what its values hold
// beside it (array elements, string characters, the buffers of typed arrays, the tables of maps
// and of objects with many properties). Each probe would take some 200 MB unchecked; once its
// realm is gone, the process's heap is back near where it was before the run.
TEST(ScriptRealm, StopsAScriptThatAllocatesPastItsBudgetAndGivesTheMemoryBack) {
  struct Case {
    std::string name, code;
  };
  const Case cases[] = {
      {"huge array", "const a = [];\nfor (let i = 0; i < 3e7; i++) a.push(i);\nreturn a.length;"},
      {"long strings",
       "const keep = [];\nfor (let i = 0; i < 400; i++) {\n"
       "  keep.push(('x' + i).repeat(1 << 18).toUpperCase());\n}\nreturn keep.length;"},
      {"typed arrays",
       "const keep = [];\nfor (let i = 0; i < 100; i++) {\n"
       "  keep.push(new Float64Array(1 << 18).fill(i));\n}\nreturn keep.length;"},
      {"one large buffer", "const b = new Uint8Array(200e6);\nb.fill(1);\nreturn b.length;"},
      {"objects",
       "const keep = [];\nfor (let i = 0; i < 2000; i++) {\n  const o = {};\n"
       "  for (let j = 0; j < 4000; j++) o['p' + j] = j;\n  keep.push(o);\n}\nreturn keep.length;"},
      {"maps", "const m = new Map();\nfor (let i = 0; i < 1e7; i++) m.set(i, i);\nreturn m.size;"},
  };
  constexpr std::size_t kBudget = std::size_t{16} << 20;
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prog = CompileScript(c.code);
    ASSERT_TRUE(prog) << prog.error().Message();
    const std::size_t before = ProcessHeapInUse();
    {
      ScriptRealm realm(clock, kBudget);
      auto got = realm.Run(**prog);
      EXPECT_FALSE(got) << "ran to its end past its budget: " << got.value_or("");
      if (!got) {
        EXPECT_EQ(got.error().message, "the script used more than 16 MB of memory");
      }
    }
    const std::size_t after = ProcessHeapInUse();
    EXPECT_LT(after, before + kBudget / 2) << "before " << before << ", after " << after;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
