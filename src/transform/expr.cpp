#include "transform/expr.hpp"

#include <utf8proc.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "base/text.hpp"
#include "transform/lexical.hpp"

namespace tarveloquin::transform {

namespace {

using base::Error;
using base::Fail;
using base::Failf;
using base::Quote;
using base::Result;

// ---- Functions ---------------------------------------------------------------------------------

bool Truthy(double x) { return x != 0; }  // NaN != 0 holds, so NaN counts as true

double RoundHalfAway(double x) { return std::round(x); }

// 10^n for the usual numbers of decimals: the nearest doubles, as std::pow gives them, without
// its cost.
constexpr std::array<double, 33> kPowersOfTen = {
    1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6,
    1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,  1e3,  1e4,  1e5,
    1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13, 1e14, 1e15, 1e16};

double FnRound(std::span<const double> a) {
  if (a.size() == 1) return RoundHalfAway(a[0]);
  // n may be negative (tens, hundreds); outside the table it stays a double, so a huge n gives
  // infinity rather than an overflowing conversion.
  double n = RoundHalfAway(a[1]);
  double power =
      (n >= -16 && n <= 16) ? kPowersOfTen[static_cast<std::size_t>(n + 16)] : std::pow(10.0, n);
  // A whole number has no decimals to round away; scaling a large one would only lose its last
  // digits or overflow.
  if (power >= 1 && std::isfinite(power) && std::trunc(a[0]) == a[0]) return a[0];
  return RoundHalfAway(a[0] * power) / power;
}

double FnMin(std::span<const double> a) {
  double best = a[0];
  for (double x : a) {
    if (std::isnan(x)) return x;
    if (x < best || (x == 0 && best == 0 && std::signbit(x))) best = x;
  }
  return best;
}

double FnMax(std::span<const double> a) {
  double best = a[0];
  for (double x : a) {
    if (std::isnan(x)) return x;
    if (x > best || (x == 0 && best == 0 && !std::signbit(x))) best = x;
  }
  return best;
}

double FnSum(std::span<const double> a) {
  double total = 0;
  for (double x : a) total += x;
  return total;
}

struct Function {
  std::string_view name;  // lower case
  std::size_t min;
  std::size_t max;
  double (*apply)(std::span<const double>);
};

constexpr std::size_t kMaxArgs = 32;

// Filled at compile time and never changed: safe to read from any task.
constexpr std::array<Function, 13> kFunctions = {{
    {"abs", 1, 1, [](std::span<const double> a) { return std::fabs(a[0]); }},
    {"sqrt", 1, 1, [](std::span<const double> a) { return std::sqrt(a[0]); }},
    {"floor", 1, 1, [](std::span<const double> a) { return std::floor(a[0]); }},
    {"ceil", 1, 1, [](std::span<const double> a) { return std::ceil(a[0]); }},
    {"round", 1, 2, FnRound},
    {"min", 1, kMaxArgs, FnMin},
    {"max", 1, kMaxArgs, FnMax},
    {"avg", 1, kMaxArgs,
     [](std::span<const double> a) { return FnSum(a) / static_cast<double>(a.size()); }},
    {"sum", 1, kMaxArgs, FnSum},
    {"and", 1, kMaxArgs,
     [](std::span<const double> a) {
       for (double x : a) {
         if (!Truthy(x)) return 0.0;
       }
       return 1.0;
     }},
    {"or", 1, kMaxArgs,
     [](std::span<const double> a) {
       for (double x : a) {
         if (Truthy(x)) return 1.0;
       }
       return 0.0;
     }},
    {"not", 1, 1, [](std::span<const double> a) { return Truthy(a[0]) ? 0.0 : 1.0; }},
    {"if", 3, 3, [](std::span<const double> a) { return Truthy(a[0]) ? a[1] : a[2]; }},
}};

const Function* FindFunction(std::string_view lowerName) {
  for (const Function& f : kFunctions) {
    if (f.name == lowerName) return &f;
  }
  return nullptr;
}

// ---- Tokens ------------------------------------------------------------------------------------

enum class TokenKind : std::uint8_t { kNumber, kName, kPunct };

struct Token {
  TokenKind kind;
  std::string_view text;  // into the compiled text, or a literal for operators
};

bool IsLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

// The operator or punctuation token at the start of `text` and the bytes it takes. Token texts
// are literals, so tokens can point at them.
struct Punct {
  std::string_view token;
  std::size_t length;
};

std::optional<Punct> ReadPunct(std::string_view text) {
  static constexpr std::string_view kTwo[] = {"<=", ">=", "==", "!="};
  for (std::string_view t : kTwo) {
    if (text.starts_with(t)) return Punct{t, 2};
  }
  if (text.starts_with("**")) return Punct{"^", 2};
  static constexpr std::string_view kOne = "+-*/%^(),<>";
  std::size_t at = text.empty() ? std::string_view::npos : kOne.find(text[0]);
  if (at == std::string_view::npos) return std::nullopt;
  return Punct{kOne.substr(at, 1), 1};
}

Result<std::vector<Token>> Tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  auto runeAt = [&](std::size_t at) { return base::DecodeRune(text.substr(at)); };
  while (i < text.size()) {
    base::Rune r = runeAt(i);
    if (!r.valid) return Failf("unexpected character {}", Quote(text.substr(i, 1)));
    char32_t c = r.code;
    if (base::IsSpace(c)) {
      i += r.length;
      continue;
    }
    bool dotDigit = c == '.' && i + 1 < text.size() && IsDigit(runeAt(i + 1).code);
    if (IsDigit(c) || dotDigit) {
      std::size_t start = i;
      i += r.length;
      while (i < text.size()) {
        base::Rune n = runeAt(i);
        char32_t prev = static_cast<unsigned char>(text[i - 1]);
        bool signAfterE = (n.code == '+' || n.code == '-') && (prev == 'e' || prev == 'E');
        if (!n.valid ||
            !(IsDigit(n.code) || n.code == '.' || n.code == 'e' || n.code == 'E' || signAfterE)) {
          break;
        }
        i += n.length;
      }
      tokens.push_back({TokenKind::kNumber, text.substr(start, i - start)});
      continue;
    }
    if (IsLetter(c) || c == '_') {
      std::size_t start = i;
      i += r.length;
      while (i < text.size()) {
        base::Rune n = runeAt(i);
        if (!n.valid || !(IsLetter(n.code) || IsDigit(n.code) || n.code == '_' || n.code == '.')) {
          break;
        }
        i += n.length;
      }
      tokens.push_back({TokenKind::kName, text.substr(start, i - start)});
      continue;
    }
    std::optional<Punct> punct = ReadPunct(text.substr(i));
    if (!punct) return Failf("unexpected character {}", Quote(text.substr(i, r.length)));
    i += punct->length;
    tokens.push_back({TokenKind::kPunct, punct->token});
  }
  return tokens;
}

// ---- Tree --------------------------------------------------------------------------------------

enum class NodeKind : std::uint8_t { kNum, kVar, kNeg, kBin, kCall };
enum class BinOp : std::uint8_t {
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kPow,
  kLt,
  kGt,
  kLe,
  kGe,
  kEq,
  kNe
};

// One node of the tree, held in a flat list: children are indices into it.
struct Node {
  NodeKind kind;
  BinOp op = BinOp::kAdd;  // kBin
  std::uint32_t a = 0;     // kNeg: operand; kBin: left; kVar: index into vars; kCall: first arg
  std::uint32_t b = 0;     // kBin: right; kCall: number of args
  const Function* function = nullptr;  // kCall
  double number = 0;                   // kNum
};

}  // namespace

// The compiled tree. Expr holds it as this empty base, which has no members of the types above:
// their linkage stays this file's alone.
struct Expr::Program {};

namespace {

struct ProgramTree : Expr::Program {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> args;  // argument node indices of every call, call after call
  std::uint32_t root = 0;
  std::vector<std::string> vars;
};

const ProgramTree& TreeOf(const Expr::Program& program) {
  return static_cast<const ProgramTree&>(program);
}

class Parser {
 public:
  Parser(std::vector<Token> tokens, ProgramTree& program)
      : tokens_(std::move(tokens)), program_(program) {}

  bool AtEnd() const { return pos_ >= tokens_.size(); }
  const Token& Next() const { return tokens_[pos_]; }

  Result<std::uint32_t> Comparison(int depth) {
    if (depth > kMaxExpressionDepth) return Fail("expression is nested too deeply");
    static constexpr OpTable kComparisons = {{{"<", BinOp::kLt},
                                              {">", BinOp::kGt},
                                              {"<=", BinOp::kLe},
                                              {">=", BinOp::kGe},
                                              {"==", BinOp::kEq},
                                              {"!=", BinOp::kNe}}};
    return LeftGrouped(kComparisons, depth, &Parser::Sum);
  }

 private:
  struct OpEntry {
    std::string_view text;
    BinOp op;
  };
  using OpTable = std::array<OpEntry, 6>;

  Result<std::uint32_t> Sum(int depth) {
    static constexpr OpTable kSums = {{{"+", BinOp::kAdd}, {"-", BinOp::kSub}}};
    return LeftGrouped(kSums, depth, &Parser::Product);
  }

  Result<std::uint32_t> Product(int depth) {
    static constexpr OpTable kProducts = {
        {{"*", BinOp::kMul}, {"/", BinOp::kDiv}, {"%", BinOp::kMod}}};
    return LeftGrouped(kProducts, depth, &Parser::Power);
  }

  // operand (op operand)*, grouped from the left, at one depth.
  Result<std::uint32_t> LeftGrouped(const OpTable& ops, int depth,
                                    Result<std::uint32_t> (Parser::*operand)(int)) {
    auto left = (this->*operand)(depth);
    while (left) {
      const OpEntry* match = nullptr;
      for (const OpEntry& entry : ops) {
        if (!entry.text.empty() && Peek(entry.text)) match = &entry;
      }
      if (match == nullptr) break;
      ++pos_;
      auto right = (this->*operand)(depth);
      if (!right) return right;
      left = Binary(match->op, *left, *right);
    }
    return left;
  }

  // "^" groups from the right; its left operand is a unary, so -2^2 is (-2)^2.
  Result<std::uint32_t> Power(int depth) {
    auto base = Unary(depth);
    if (!base || !Peek("^")) return base;
    ++pos_;
    auto exponent = Power(depth + 1);
    if (!exponent) return exponent;
    return Binary(BinOp::kPow, *base, *exponent);
  }

  Result<std::uint32_t> Unary(int depth) {
    if (Peek("-")) {
      ++pos_;
      auto operand = Unary(depth + 1);
      if (!operand) return operand;
      return Add({.kind = NodeKind::kNeg, .a = *operand});
    }
    if (Peek("+")) ++pos_;  // one "+" only: a second one is left to Primary to refuse
    return Primary(depth);
  }

  Result<std::uint32_t> Primary(int depth) {
    if (AtEnd()) return Fail("unexpected end of expression");
    Token token = Next();
    ++pos_;
    if (token.kind == TokenKind::kPunct && token.text == "(") {
      auto inner = Comparison(depth + 1);
      if (!inner) return inner;
      if (!Peek(")")) return Fail("missing )");
      ++pos_;
      return inner;
    }
    if (token.kind == TokenKind::kPunct) return Failf("unexpected {}", Quote(token.text));
    // Numbers, and the names inf, infinity and nan, which read as numbers too.
    if (auto number = detail::ReadFloat(token.text)) {
      return Add({.kind = NodeKind::kNum, .number = *number});
    }
    if (token.kind == TokenKind::kNumber) return Failf("unexpected {}", Quote(token.text));
    if (Peek("(")) return Call(token.text, depth);
    return Add({.kind = NodeKind::kVar, .a = VarIndex(token.text)});
  }

  Result<std::uint32_t> Call(std::string_view name, int depth) {
    const Function* function = FindFunction(detail::LowerCase(name));
    if (function == nullptr) return Failf("unknown function {}", Quote(name));
    ++pos_;  // "("
    std::vector<std::uint32_t> args;
    while (!Peek(")")) {
      auto arg = Comparison(depth + 1);
      if (!arg) return arg;
      args.push_back(*arg);
      if (Peek(",")) {
        ++pos_;
      } else if (!Peek(")")) {
        return Failf("missing ) after the arguments of {}", name);
      }
    }
    ++pos_;  // ")"
    if (args.size() < function->min || args.size() > function->max) {
      return Failf("{} takes {} to {} arguments", name, function->min, function->max);
    }
    Node node{.kind = NodeKind::kCall,
              .a = static_cast<std::uint32_t>(program_.args.size()),
              .b = static_cast<std::uint32_t>(args.size()),
              .function = function};
    program_.args.insert(program_.args.end(), args.begin(), args.end());
    return Add(node);
  }

  bool Peek(std::string_view punct) const {
    return !AtEnd() && Next().kind == TokenKind::kPunct && Next().text == punct;
  }

  std::uint32_t Binary(BinOp op, std::uint32_t left, std::uint32_t right) {
    return Add({.kind = NodeKind::kBin, .op = op, .a = left, .b = right});
  }

  std::uint32_t Add(Node node) {
    program_.nodes.push_back(node);
    return static_cast<std::uint32_t>(program_.nodes.size() - 1);
  }

  std::uint32_t VarIndex(std::string_view name) {
    for (std::size_t i = 0; i < program_.vars.size(); ++i) {
      if (program_.vars[i] == name) return static_cast<std::uint32_t>(i);
    }
    program_.vars.emplace_back(name);
    return static_cast<std::uint32_t>(program_.vars.size() - 1);
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  ProgramTree& program_;
};

// Walks the tree. The first error is kept and every caller returns as soon as it sees one, so no
// further look-up is made after a failure.
class Evaluator {
 public:
  Evaluator(const ProgramTree& program, Lookup lookup) : program_(program), lookup_(lookup) {}

  double Eval(std::uint32_t index) {
    const Node& node = program_.nodes[index];
    switch (node.kind) {
      case NodeKind::kNum:
        return node.number;
      case NodeKind::kVar: {
        const std::string& name = program_.vars[node.a];
        std::optional<double> value = lookup_(name);
        if (!value) return Failed(base::Errorf("tag {} has no usable value", Quote(name)));
        return *value;
      }
      case NodeKind::kNeg:
        return -Eval(node.a);
      case NodeKind::kBin:
        return Binary(node);
      case NodeKind::kCall:
        return Call(node);
    }
    return 0;
  }

  std::optional<Error> TakeError() { return std::move(error_); }

 private:
  double Binary(const Node& node) {
    double l = Eval(node.a);
    if (error_) return 0;
    double r = Eval(node.b);
    if (error_) return 0;
    switch (node.op) {
      case BinOp::kAdd:
        return l + r;
      case BinOp::kSub:
        return l - r;
      case BinOp::kMul:
        return l * r;
      case BinOp::kDiv:
        if (r == 0) return Failed(Error("division by zero"));
        return l / r;
      case BinOp::kMod:
        if (r == 0) return Failed(Error("division by zero"));
        return std::fmod(l, r);  // keeps the sign of the left operand: -7 % 3 is -1
      case BinOp::kPow:
        return std::pow(l, r);
      case BinOp::kLt:
        return l < r ? 1 : 0;
      case BinOp::kGt:
        return l > r ? 1 : 0;
      case BinOp::kLe:
        return l <= r ? 1 : 0;
      case BinOp::kGe:
        return l >= r ? 1 : 0;
      case BinOp::kEq:
        return l == r ? 1 : 0;
      case BinOp::kNe:
        return l != r ? 1 : 0;
    }
    return 0;
  }

  // Every argument is evaluated, also the branch "if" does not choose: an error anywhere fails
  // the call.
  double Call(const Node& node) {
    std::array<double, kMaxArgs> values;
    for (std::uint32_t i = 0; i < node.b; ++i) {
      values[i] = Eval(program_.args[node.a + i]);
      if (error_) return 0;
    }
    return node.function->apply(std::span<const double>(values.data(), node.b));
  }

  double Failed(Error error) {
    error_ = std::move(error);
    return 0;
  }

  const ProgramTree& program_;
  Lookup lookup_;
  std::optional<Error> error_;
};

}  // namespace

Result<Expr> Compile(std::string_view text) {
  if (text.size() > kMaxExpressionBytes) {
    return Fail("expression is longer than 500 characters");
  }
  auto tokens = Tokenize(text);
  if (!tokens) return Fail(std::move(tokens.error()));
  if (tokens->empty()) return Fail("expression is empty");

  auto program = std::make_shared<ProgramTree>();
  Parser parser(std::move(*tokens), *program);
  auto root = parser.Comparison(0);
  if (!root) return Fail(std::move(root.error()));
  if (!parser.AtEnd()) return Failf("unexpected {}", Quote(parser.Next().text));
  program->root = *root;
  return Expr(std::move(program));
}

Result<double> Expr::Eval(Lookup lookup) const {
  if (!program_) return Fail("expression is empty");
  const ProgramTree& tree = TreeOf(*program_);
  Evaluator evaluator(tree, lookup);
  double result = evaluator.Eval(tree.root);
  if (std::optional<Error> error = evaluator.TakeError()) return Fail(std::move(*error));
  if (!std::isfinite(result)) return Fail("result is not a finite number");
  return result;
}

const std::vector<std::string>& Expr::Vars() const {
  static const std::vector<std::string> kNone;
  return program_ ? TreeOf(*program_).vars : kNone;
}

}  // namespace tarveloquin::transform
