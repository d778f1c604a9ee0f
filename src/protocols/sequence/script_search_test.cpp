#include "protocols/sequence/script_search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocols/sequence/script_engine.hpp"
#include "protocols/sequence/watchdog.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using namespace std::chrono_literals;

std::expected<std::string, ScriptFailure> Searched(std::string_view code, base::Duration compute) {
  auto prog = CompileScript(code);
  if (!prog) return std::unexpected(ScriptFailure{.message = prog.error().Message()});
  ScriptRealm realm(base::SystemClock());
  auto guard = Watch(realm, {.limit = 1min, .compute = compute});
  auto got = realm.Run(**prog);
  guard->Stop();
  return got;
}

// Searches long enough to go in slices give what the language says, for every mix of one-byte
// and two-byte texts, positions of every kind, texts of other kinds and texts made of pieces.
TEST(ScriptSearch, LongSearchesGiveTheLanguagesAnswers) {
  auto got = Searched(R"js(
// Every start of p in t, found by the regular-expression engine (which the slicing does not touch).
const starts = (t, p) => [...t.matchAll(new RegExp('(?=' + p + ')', 'g'))].map((m) => m.index);
const plain = (kind, at, n, pos) => {
  let x = Number(pos);
  x = Number.isNaN(x) ? (kind === 'lastIndexOf' ? Infinity : 0) : Math.trunc(x);
  const from = Math.min(Math.max(x, 0), n);
  if (kind === 'lastIndexOf') return at.filter((k) => k <= from).concat([-1]).sort((a, b) => b - a)[0];
  const k = at.find((k) => k >= from);
  if (kind === 'includes') return k !== undefined;
  return k === undefined ? -1 : k;
};
const one = 'ab'.repeat(1500) + 'abc' + 'ab'.repeat(1500) + 'abc';
const two = 'a\u0101'.repeat(1500) + 'a\u0101c' + 'a\u0101'.repeat(1500);
const texts = [one, two, 'x' + one.slice(1), new String(one), {toString: () => two}];
const patterns = ['ab'.repeat(700) + 'c', 'a\u0101'.repeat(700) + 'c', 'b'.repeat(1400),
                  'ab'.repeat(700), 'a\u0101'.repeat(700)];
const positions = [undefined, -5, 1.7, 1600, 3001, 1e9, NaN, {valueOf: () => 3003}];
const wrong = [];
let calls = 0;
for (const t of texts) {
  for (const p of patterns) {
    if (String(t).length * p.length <= 4194304) throw new Error('too short to go in slices');
    const at = starts(String(t), p);
    for (const kind of ['indexOf', 'lastIndexOf', 'includes']) {
      for (const pos of positions) {
        const want = plain(kind, at, String(t).length, pos);
        const have = String.prototype[kind].call(t, p, pos);
        calls++;
        if (have !== want) wrong.push(`${kind} ${texts.indexOf(t)} ${patterns.indexOf(p)} ${String(pos)}: ${have}, not ${want}`);
      }
    }
  }
}
// What splits and replaces with a text pattern give is the engine's own, once the matches are
// found: the same as through an equal regular expression.
const rx = new RegExp('(?:' + 'ab'.repeat(700) + ')', 'g');
const long = 'ab'.repeat(5000);
if (long.split('ab'.repeat(700)).join('|') !== long.split(rx).join('|')) wrong.push('split');
if (long.replace('ab'.repeat(700), '<$&>') !== long.replace(new RegExp(rx.source), '<$&>')) wrong.push('replace');
if (long.replaceAll('ab'.repeat(700), (m, at) => at + ';') !== long.replace(rx, (m, at) => at + ';')) wrong.push('replaceAll');
// As the engine's own: names, lengths, refusals.
const own = ['indexOf', 'lastIndexOf', 'includes', 'split', 'replace', 'replaceAll']
  .map((k) => `${String.prototype[k].name}/${String.prototype[k].length}`).join(' ');
if (own !== 'indexOf/1 lastIndexOf/1 includes/1 split/2 replace/2 replaceAll/2') wrong.push(own);
try { String.prototype.indexOf.call(null, 'x'); wrong.push('null'); } catch (e) { if (!(e instanceof TypeError)) wrong.push(String(e)); }
try { one.includes(/ab/); wrong.push('regex'); } catch (e) { if (!(e instanceof TypeError)) wrong.push(String(e)); }
return `${calls} calls; ${wrong.join('; ')}`;
)js",
                      30s);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "600 calls; ");
}

// A search that would take hours (the product of the lengths), in whatever call and through
// whatever way of calling it, ends at the script's budget with its text, inside the engine.
TEST(ScriptSearch, AStopEndsAHopelessSearchAtItsBudget) {
  const std::string setup = "const t = 'a'.repeat(1e7);\nconst p = 'a'.repeat(1e5) + 'b';\n";
  const char* calls[] = {
      "t.indexOf(p);",
      "t.lastIndexOf(p);",
      "t.includes(p, 5);",
      "t.split(p);",
      "t.replace(p, 'x');",
      "t.replaceAll(p, 'x');",
      "String.prototype.indexOf.call(new String(t), p);",
      "(t + 'c').indexOf(p);",
      "'\\u0101'.repeat(5e6).indexOf('\\u0101'.repeat(1e5) + 'b');",
      "try { t.indexOf(p); } catch (e) {} finally { return 'caught'; }",
  };
  constexpr auto kCompute = 200ms;
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    const auto start = std::chrono::steady_clock::now();
    auto got = Searched(setup + call, kCompute);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().kind, ScriptFailure::Kind::kInterrupted);
    EXPECT_EQ(got.error().message, ComputeText(kCompute));
    EXPECT_LT(took, 5s);
  }
}

// A split looks for no more matches than its limit asks for: one whose limit is met by a match
// near the start of a text it could search for hours gives the language's answer at once.
TEST(ScriptSearch, ASplitLooksNoFurtherThanItsLimit) {
  const std::string setup =
      "const p = 'a'.repeat(1e5) + 'b';\nconst t = 'x' + p + 'a'.repeat(1e7);\n";
  const struct {
    const char* call;
    const char* want;
  } cases[] = {
      {"return JSON.stringify(t.split(p, 0));", "[]"},
      {"return JSON.stringify(t.split(p, NaN));", "[]"},
      {"return t.split(p, 1).join('|');", "x"},
      {"return t.split(p, 1.5).length;", "1"},
      {"return t.split(p, 2 ** 32 + 1).join('|');", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto got = Searched(setup + c.call, 2s);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
