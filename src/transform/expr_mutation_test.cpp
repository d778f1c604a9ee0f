// Compile and Eval on many thousands of texts made from the worked examples by random edits with
// a fixed seed: nothing may crash or leak (the test build runs with the sanitizers), every
// failure must carry one of the language's own messages, and evaluation must be repeatable.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "transform/expr.hpp"

namespace tarveloquin::transform {
namespace {

const std::vector<std::string> kSeeds = {
    "2 + 3 * 4",
    "(2 + 3) * 4",
    "2 ** 3",
    "-2 ^ 2",
    "2 ^ -1",
    "2 ^ 3 ^ 2",
    "1 < 2 < 3",
    "10 % 4",
    "-7 % 3",
    "5 / 0",
    "5 % 0",
    "0 / 0",
    "ABS(-3)",
    "Abs(-3)",
    "foo(1)",
    "round(2.5)",
    "round(-2.5)",
    "round(3.14159, 2)",
    "round(1234, -2)",
    "min()",
    "if(1, 2)",
    "max(1, 2,)",
    "max(1,, 2)",
    "if(b != 0, a / b, 0)",
    "and(1, nan)",
    "or(0, nan)",
    "if(nan, 1, 2)",
    "not(0)",
    "not(2)",
    "inf - inf",
    "sqrt(-1)",
    "1 / (10 ^ 400)",
    "a.b + _c + a.b",
    "1 2",
    "(1",
    "max(1",
    "",
    "a = 1",
    "+ +1",
    "1.2.3",
    "x >= 1.5e-3",
    "avg(a, b, Line1.Temp) <= sum(1, 2)",
    "floor(x) == ceil(y)",
    "if(a > b, min(a, b), max(a, b)) != 0",
};

// Pieces the mutator inserts: tokens of the language, near-misses and awkward bytes.
const std::vector<std::string> kPieces = {
    "(",
    ")",
    ",",
    "-",
    "+",
    "*",
    "**",
    "/",
    "%",
    "^",
    "<",
    ">",
    "<=",
    ">=",
    "==",
    "!=",
    "=",
    "!",
    ".",
    "e",
    "E",
    "1e308",
    "nan",
    "inf",
    "Infinity",
    "if(",
    "max(",
    "round(",
    "and(",
    "not",
    "a",
    "_c",
    "a.b",
    "0",
    "-0",
    "9",
    " ",
    "\t",
    "\u00a0",
    "é",
    "\xff",
    "\xc3",
    std::string(1, '\0'),
    "€",
    "((((",
    "))))",
    "abs(",
    "1e-400",
    ".5",
    "5.",
};

// The messages the language may give, as fixed texts or as the start and end of a formatted one.
bool KnownCompileError(const std::string& m) {
  static const std::set<std::string> kFixed = {
      "expression is longer than 500 characters", "expression is empty",
      "unexpected end of expression", "missing )", "expression is nested too deeply"};
  if (kFixed.contains(m)) return true;
  auto starts = [&](std::string_view p) { return m.starts_with(p); };
  if (starts("unexpected character \"") || starts("unexpected \"") ||
      starts("unknown function \"") || starts("missing ) after the arguments of ")) {
    return true;
  }
  return m.find(" takes ") != std::string::npos && m.ends_with(" arguments");
}

bool KnownEvalError(const std::string& m) {
  return m == "division by zero" || m == "result is not a finite number" ||
         (m.starts_with("tag \"") && m.ends_with("\" has no usable value"));
}

// A fixed answer per name: some names have no usable value, some are 0, NaN or infinite.
std::optional<double> Answer(std::string_view name) {
  std::size_t h = std::hash<std::string_view>{}(name);
  switch (h % 8) {
    case 0:
      return std::nullopt;
    case 1:
      return 0.0;
    case 2:
      return std::nan("");
    case 3:
      return HUGE_VAL;
    default:
      return static_cast<double>(h % 2001) / 10 - 100;
  }
}

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::string Next() {
    std::string text = Pick(kSeeds);
    int edits = 1 + Below(4);
    for (int i = 0; i < edits; ++i) Edit(text);
    return text;
  }

 private:
  void Edit(std::string& text) {
    std::size_t at = text.empty() ? 0 : Below(text.size() + 1);
    switch (Below(7)) {
      case 0:  // replace a byte
        if (!text.empty()) text[Below(text.size())] = static_cast<char>(Below(256));
        break;
      case 1:  // insert a piece
        text.insert(at, Pick(kPieces));
        break;
      case 2: {  // delete a run
        std::size_t n = 1 + Below(4);
        if (at < text.size()) text.erase(at, n);
        break;
      }
      case 3: {  // duplicate a run
        if (at < text.size()) text.insert(at, text.substr(at, 1 + Below(8)));
        break;
      }
      case 4: {  // splice with another example
        const std::string& other = Pick(kSeeds);
        text = text.substr(0, at) + other.substr(Below(other.size() + 1));
        break;
      }
      case 5: {  // nest the whole text in parentheses or calls
        int depth = 1 + Below(50);
        static const std::vector<std::string> kOpeners = {"(", "abs(", "-(", "max(1,"};
        const std::string& open = Pick(kOpeners);
        std::string wrapped;
        for (int i = 0; i < depth; ++i) wrapped += open;
        wrapped += text;
        for (int i = 0; i < depth; ++i) wrapped += ")";
        text = std::move(wrapped);
        break;
      }
      default:  // repeat the whole text with an operator between
        static const std::vector<std::string> kJoins = {"+", "^", "<", ","};
        text = text + Pick(kJoins) + text;
        break;
    }
  }

  int Below(std::size_t n) {
    return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_));
  }
  const std::string& Pick(const std::vector<std::string>& from) { return from[Below(from.size())]; }

  std::mt19937 rng_;
};

TEST(ExprMutation, ExamplesMutatedNeverMisbehave) {
  constexpr int kInputs = 40000;
  Mutator mutator(20260101);
  int compiled = 0;
  int evaluated = 0;
  for (int i = 0; i < kInputs; ++i) {
    std::string text = mutator.Next();
    auto expr = Compile(text);
    if (!expr) {
      ASSERT_TRUE(KnownCompileError(expr.error().Message()))
          << "text " << ::testing::PrintToString(text) << " gave " << expr.error().Message();
      if (text.size() > kMaxExpressionBytes) {
        ASSERT_EQ(expr.error().Message(), "expression is longer than 500 characters");
      }
      continue;
    }
    ++compiled;
    ASSERT_LE(text.size(), kMaxExpressionBytes);

    const std::vector<std::string>& vars = expr->Vars();
    std::set<std::string> distinct(vars.begin(), vars.end());
    ASSERT_EQ(distinct.size(), vars.size()) << ::testing::PrintToString(text);
    for (const std::string& v : vars) ASSERT_NE(text.find(v), std::string::npos);

    std::set<std::string> asked;
    auto lookup = [&](std::string_view name) {
      asked.emplace(name);
      return Answer(name);
    };
    auto first = expr->Eval(lookup);
    auto second = expr->Eval(lookup);
    for (const std::string& name : asked) ASSERT_TRUE(distinct.contains(name)) << name;
    ASSERT_EQ(first.has_value(), second.has_value()) << ::testing::PrintToString(text);
    if (first) {
      ++evaluated;
      ASSERT_TRUE(std::isfinite(*first)) << ::testing::PrintToString(text);
      ASSERT_TRUE(*first == *second) << ::testing::PrintToString(text);
    } else {
      ASSERT_TRUE(KnownEvalError(first.error().Message()))
          << "text " << ::testing::PrintToString(text) << " gave " << first.error().Message();
      ASSERT_EQ(first.error().Message(), second.error().Message());
    }
  }
  // The edits must leave enough valid texts for evaluation to be exercised too.
  EXPECT_GT(compiled, kInputs / 10);
  EXPECT_GT(evaluated, kInputs / 20);
}

// Deep nesting of every kind that adds a level, up to the longest accepted text: the limit holds
// where parentheses and calls count, and the rest is bounded by the text's length.
TEST(ExprMutation, DeepNestingIsBounded) {
  struct Shape {
    std::string open, inner, close;
    int levels;  // nesting levels one repetition adds; 0 where only the length bounds it
  };
  const std::vector<Shape> shapes = {
      {"(", "1", ")", 1},       {"abs(", "1", ")", 1}, {"-(", "1", ")", 2},
      {"if(1,", "1", ",0)", 1}, {"-", "1", "", 0},     {"2^", "1", "", 0},
  };
  for (const Shape& s : shapes) {
    for (int depth = 1; depth < 500; depth += depth < 60 ? 1 : 7) {
      std::string text;
      for (int i = 0; i < depth; ++i) text += s.open;
      text += s.inner;
      for (int i = 0; i < depth; ++i) text += s.close;
      auto expr = Compile(text);
      SCOPED_TRACE(s.open + " x" + std::to_string(depth));
      if (text.size() > kMaxExpressionBytes) {
        ASSERT_FALSE(expr);
        EXPECT_EQ(expr.error().Message(), "expression is longer than 500 characters");
      } else if (s.levels * depth > kMaxExpressionDepth) {
        ASSERT_FALSE(expr);
        EXPECT_EQ(expr.error().Message(), "expression is nested too deeply");
      } else {
        ASSERT_TRUE(expr) << expr.error().Message();
        (void)expr->Eval(Answer);
      }
    }
  }
}

}  // namespace
}  // namespace tarveloquin::transform
