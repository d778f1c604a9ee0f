#include "transform/expr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tarveloquin::transform {
namespace {

// Values the look-up knows; every other name has no usable value.
const std::map<std::string, double, std::less<>> kTags = {
    {"a", 6}, {"b", 0}, {"a.b", 1.5}, {"_c", 2}, {"Line1.Temp", 21.5}, {"x", -3}, {"if", 7},
};

std::optional<double> FromTags(std::string_view name) {
  auto it = kTags.find(name);
  if (it == kTags.end()) return std::nullopt;
  return it->second;
}

struct Case {
  std::string text;
  double want = 0;    // when error is empty
  std::string error;  // the whole message, from Compile or from Eval
};

// Compile, then Eval against kTags: the value, or the first error of either step.
base::Result<double> CompileAndEval(std::string_view text) {
  auto expr = Compile(text);
  if (!expr) return base::Fail(expr.error());
  return expr->Eval(FromTags);
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::string Nested(int depth) { return Repeat("(", depth) + "1" + Repeat(")", depth); }

std::string MaxOf(int n) {
  std::string out = "max(";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + ")";
}

TEST(Expr, ExamplesTable) {
  const std::vector<Case> cases = {
      // Precedence and grouping.
      {"2 + 3 * 4", 14},
      {"(2 + 3) * 4", 20},
      {"2 ** 3", 8},
      {"-2 ^ 2", 4},
      {"2 ^ -1", 0.5},
      {"2 ^ 3 ^ 2", 512},
      {"1 < 2 < 3", 1},
      {"3 > 2 > 1", 0},
      {"10 - 4 - 3", 3},
      {"24 / 4 / 3", 2},
      {"--3", 3},
      {"+3", 3},
      {"-x", 3},
      {"1 + 2 == 3", 1},
      // Remainder and division.
      {"10 % 4", 2},
      {"-7 % 3", -1},
      {"7 % -3", 1},
      {"7.5 % 2", 1.5},
      {"5 / 0", 0, "division by zero"},
      {"5 % 0", 0, "division by zero"},
      {"0 / 0", 0, "division by zero"},
      {"5 / -0", 0, "division by zero"},
      {"1 / nan < 1", 0},  // a NaN divisor does not fail
      // Comparisons with NaN.
      {"nan == nan", 0},
      {"nan != nan", 1},
      {"nan < 1", 0},
      {"nan >= 1", 0},
      {"NaN <= 1", 0},
      // Functions.
      {"ABS(-3)", 3},
      {"Abs(-3)", 3},
      {"foo(1)", 0, "unknown function \"foo\""},
      {"Foo(1)", 0, "unknown function \"Foo\""},
      {"round(2.5)", 3},
      {"round(-2.5)", -3},
      {"round(3.14159, 2)", 3.14},
      {"round(1234, -2)", 1200},
      {"round(1250, -1.5)", 1300},      // -1.5 rounds to -2
      {"round(1e300, 10) / 1e300", 1},  // a whole number is left as it is
      {"round(1e300, 2) - 1e300", 0},
      {"sqrt(16)", 4},
      {"floor(-1.5)", -2},
      {"ceil(-1.5)", -1},
      {"min(3, 1, 2)", 1},
      {"max(3, 1, 2)", 3},
      {"1 / min(0, -0)", 0, "division by zero"},
      {"avg(1, 2, 6)", 3},
      {"sum(1, 2, 6)", 9},
      {"min()", 0, "min takes 1 to 32 arguments"},
      {"if(1, 2)", 0, "if takes 3 to 3 arguments"},
      {"If(1, 2, 3, 4)", 0, "If takes 3 to 3 arguments"},
      {"round(1, 2, 3)", 0, "round takes 1 to 2 arguments"},
      {MaxOf(32), 31},
      {MaxOf(33), 0, "max takes 1 to 32 arguments"},
      {"max(1, 2,)", 2},
      {"max(1,, 2)", 0, "unexpected \",\""},
      {"max(,)", 0, "unexpected \",\""},
      {"if(b != 0, a / b, 0)", 0, "division by zero"},
      {"if(a != 0, a / 2, b)", 3},
      {"and(1, nan)", 1},
      {"or(0, nan)", 1},
      {"if(nan, 1, 2)", 1},
      {"and(1, 0)", 0},
      {"or(0, 0)", 0},
      {"not(0)", 1},
      {"not(2)", 0},
      {"not(nan)", 0},
      // Results that are not finite, and infinities on the way.
      {"inf - inf", 0, "result is not a finite number"},
      {"sqrt(-1)", 0, "result is not a finite number"},
      {"1 / (10 ^ 400)", 0},
      {"Infinity > 1", 1},
      {"max(nan, 1) > 0", 0},  // NaN propagates through max and compares false
      {"min(-inf, nan)", 0, "result is not a finite number"},
      {"round(1, 400)", 0, "result is not a finite number"},
      {"1e400", 0, "unexpected \"1e400\""},
      {"1e-400", 0},
      // Variables.
      {"a.b + _c + a.b", 5},
      {"Line1.Temp * 2", 43},
      {"if + 1", 8},  // "if" without "(" is a name
      {"nothere + 1", 0, "tag \"nothere\" has no usable value"},
      {"if(1, 2, nothere)", 0, "tag \"nothere\" has no usable value"},
      {"A + 1", 0, "tag \"A\" has no usable value"},  // names keep their case
      // Syntax errors.
      {"1 2", 0, "unexpected \"2\""},
      {"(1", 0, "missing )"},
      {"(1 2)", 0, "missing )"},
      {"max(1", 0, "missing ) after the arguments of max"},
      {"Max(1 2)", 0, "missing ) after the arguments of Max"},
      {"max(", 0, "unexpected end of expression"},
      {"1 +", 0, "unexpected end of expression"},
      {"", 0, "expression is empty"},
      {" \t\n\u00a0\u3000", 0, "expression is empty"},
      {"a = 1", 0, "unexpected character \"=\""},
      {"!a", 0, "unexpected character \"!\""},
      {"a ; b", 0, "unexpected character \";\""},
      {"a € b", 0, "unexpected character \"€\""},
      {"a \xff b", 0, "unexpected character \"\\xff\""},
      {"+ +1", 0, "unexpected \"+\""},
      {"* 2", 0, "unexpected \"*\""},
      {"** 2", 0, "unexpected \"^\""},
      {"1.2.3", 0, "unexpected \"1.2.3\""},
      {"1e", 0, "unexpected \"1e\""},
      {"2-3", -1},
      {"1.5e-3 * 1000", 1.5},
      {".5 + 5.", 5.5},
      {"0x10", 0, "unexpected \"x10\""},
      {"nan(1)", 0, "unexpected \"(\""},
      {"1)", 0, "unexpected \")\""},
      // Limits.
      {Nested(40), 1},
      {Nested(41), 0, "expression is nested too deeply"},
      {Repeat("abs(", 40) + "1" + Repeat(")", 40), 1},
      {Repeat("abs(", 41) + "1" + Repeat(")", 41), 0, "expression is nested too deeply"},
      {Repeat("-", 400) + "1", 1},
      {"1" + Repeat("+1", 249), 250},
      {Repeat("1+", 250) + "1", 0, "expression is longer than 500 characters"},
      {Repeat(" ", 500) + "1", 0, "expression is longer than 500 characters"},
      {Repeat(" ", 499) + "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    auto got = CompileAndEval(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_DOUBLE_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Expr, SignedZeroOfMinAndMax) {
  auto min = Compile("min(0, -0)");
  auto max = Compile("max(-0, 0)");
  ASSERT_TRUE(min && max);
  EXPECT_TRUE(std::signbit(*min->Eval(FromTags)));
  EXPECT_FALSE(std::signbit(*max->Eval(FromTags)));
}

TEST(Expr, VarsListsEachNameOnce) {
  auto expr = Compile("a.b + _c + a.b + if + if(a, b, 1) + and + nan + Inf");
  ASSERT_TRUE(expr) << expr.error().Message();
  std::vector<std::string> vars = expr->Vars();
  std::sort(vars.begin(), vars.end());
  EXPECT_EQ(vars, (std::vector<std::string>{"_c", "a", "a.b", "and", "b", "if"}));

  auto constant = Compile("1 + 2");
  ASSERT_TRUE(constant);
  EXPECT_TRUE(constant->Vars().empty());
  EXPECT_TRUE(Expr().Vars().empty());
}

TEST(Expr, UnicodeNamesAndBlanks) {
  double seen = 0;
  auto expr = Compile("Température\u2003*\u00a02");
  ASSERT_TRUE(expr) << expr.error().Message();
  EXPECT_EQ(expr->Vars(), std::vector<std::string>{"Température"});
  auto got = expr->Eval([&](std::string_view name) -> std::optional<double> {
    seen += 1;
    if (name == "Température") return 20.5;
    return std::nullopt;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 41);
  EXPECT_EQ(seen, 1);
}

TEST(Expr, EvaluationStopsAtTheFirstError) {
  auto expr = Compile("missing + other");
  ASSERT_TRUE(expr);
  std::vector<std::string> asked;
  auto got = expr->Eval([&](std::string_view name) -> std::optional<double> {
    asked.emplace_back(name);
    return std::nullopt;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "tag \"missing\" has no usable value");
  EXPECT_EQ(asked, std::vector<std::string>{"missing"});
}

TEST(Expr, EmptyExpressionFailsToEvaluate) {
  auto got = Expr().Eval(FromTags);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "expression is empty");
}

// One compiled expression shared by several tasks, each with its own values.
TEST(Expr, EvaluatedFromSeveralTasks) {
  auto expr = Compile("if(v > 50, v * 2, -v) + round(v / 3, 1)");
  ASSERT_TRUE(expr);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        double v = t * 25 + i % 100;
        auto got = expr->Eval([&](std::string_view) -> std::optional<double> { return v; });
        double want = (v > 50 ? v * 2 : -v) + std::round(v / 3 * 10) / 10;
        if (!got || *got != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tarveloquin::transform
