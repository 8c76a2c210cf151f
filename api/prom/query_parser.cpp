/*
 * Turns query text into a tree of Node by recursive descent over the lexer, folding constant
 * arithmetic on the way. Each grammar method starts with tok_ on its first token and, on success,
 * leaves it on the one after its last. Additive calls Multiplicative, then Unary, Postfix and
 * Primary, so tighter operators end up lower in the tree. A null result goes with a message in
 * error_, where the first one wins. Run drives it all and checks the placement of ranges last,
 * once the whole tree is known.
 */
#include "api/prom/query_parser.h"

#include "api/prom/query_lexer.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <limits>

namespace api::prom {
namespace {

using namespace lexer;

class Parser : lexer::Lexer {
 public:
  explicit Parser(std::string_view text) : Lexer(text) {}

  Parsed Run() {
    Parsed out;
    if (text_.size() > kMaxQueryBytes) {
      out.error = "the query is longer than " + std::to_string(kMaxQueryBytes) + " bytes";
      return out;
    }
    Advance();
    NodePtr expr;
    if (error_.empty()) expr = Expr();
    if (error_.empty() && tok_.kind != Tok::kEnd) Unexpected();
    if (error_.empty() && expr) CheckRanges(*expr, false);
    if (!error_.empty()) {
      out.error = std::move(error_);
      return out;
    }
    out.expr = std::move(expr);
    return out;
  }

 private:
  // ---- grammar ----
  struct Depth {
    // Counts open recursive calls while the guard lives, which bounds the stack on input like
    // "((((": each parenthesis passes through Unary, where a guard sits. An aggregation or call
    // holds one more, so it uses two levels. Fail only records the error; the callers then stop on
    // error_ or a null child.
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxDepth) p.Fail(p.tok_.pos, "the query nests deeper than " + std::to_string(kMaxDepth));
    }
    ~Depth() { --p.depth_; }
  };

  // node with its children, or null when the tree grows too deep.
  NodePtr Adopt(NodePtr node, std::vector<NodePtr> children) {
    for (NodePtr& child : children) {
      node->height = std::max(node->height, child->height + 1);
      node->args.push_back(std::move(child));
    }
    // Height catches what Depth cannot: the loops in Additive and Multiplicative build deep trees
    // without recursing. A selector has height 1, so x + 1 + 1 ... is taken with 63 additions and
    // refused at the 64th, and recursion over the finished tree stays bounded.
    if (node->height > kMaxDepth) {
      Fail(tok_.pos, "the query nests deeper than " + std::to_string(kMaxDepth));
      return nullptr;
    }
    return node;
  }
  template <class... Children>
  NodePtr Adopt(NodePtr node, Children... children) {
    std::vector<NodePtr> list;
    (list.push_back(std::move(children)), ...);
    return Adopt(std::move(node), std::move(list));
  }

  NodePtr Expr() { return Additive(); }

  NodePtr Additive() {
    NodePtr left = Multiplicative();
    // Looping instead of recursing makes these operators group to the left: 10 - 4 - 3 is (10 - 4)
    // - 3 = 3.
    while (left && error_.empty() && (IsPunct("+") || IsPunct("-"))) {
      std::string op = tok_.text;
      Advance();
      left = Binary(op, std::move(left), Multiplicative());
    }
    // An expression ends here, also inside parentheses or a call, so an operator outside the
    // subset is refused by name rather than as an unexpected token.
    RefuseOtherOperator();
    return error_.empty() ? std::move(left) : nullptr;
  }

  NodePtr Multiplicative() {
    NodePtr left = Unary();
    while (left && error_.empty() && (IsPunct("*") || IsPunct("/") || IsPunct("%"))) {
      std::string op = tok_.text;
      Advance();
      left = Binary(op, std::move(left), Unary());
    }
    return left;
  }

  // Signs bind looser than ^ because the operand after a sign is a whole Unary: -2^2 reads 2^2
  // first and gives -4. The right side of ^ is a Unary as well, so 2^3^2 is 2^9 = 512 and 2^-1 is
  // allowed.
  NodePtr Unary() {
    Depth depth(*this);
    if (!error_.empty()) return nullptr;
    if (IsPunct("-") || IsPunct("+")) {
      const bool minus = tok_.text == "-";
      Advance();
      NodePtr inner = Unary();
      if (!inner || !minus) return inner;
      // Negates in place so that a constant stays a kNumber node, which IsScalar relies on.
      if (inner->kind == NodeKind::kNumber) {
        inner->number = -inner->number;
        return inner;
      }
      auto node = std::make_unique<Node>();
      node->kind = NodeKind::kNegate;
      return Adopt(std::move(node), std::move(inner));
    }
    NodePtr base = Postfix();
    if (base && error_.empty() && IsPunct("^")) {
      Advance();
      return Binary("^", std::move(base), Unary());
    }
    return base;
  }

  // After an operand: the operators of the language that this subset leaves out.
  void RefuseOtherOperator() {
    if (!error_.empty()) return;
    for (std::string_view op : {"==", "!=", "<", "<=", ">", ">="})
      if (IsPunct(op)) return Refuse("comparison operator \"" + std::string(op) + "\"");
    for (std::string_view word : {"and", "or", "unless"})
      if (IsIdent(word)) return Refuse("set operator \"" + std::string(word) + "\"");
    if (IsIdent("atan2")) return Refuse("operator \"atan2\"");
  }

  NodePtr Binary(const std::string& op, NodePtr left, NodePtr right) {
    if (!left || !right || !error_.empty()) return nullptr;
    // Folds constants at once, reusing the left node: 2 * 30 + x becomes 60 + x. A kBinary node
    // thus has exactly one number among its two children.
    if (left->IsScalar() && right->IsScalar()) {
      left->number = Arithmetic(op, left->number, right->number);
      return left;
    }
    if (!left->IsScalar() && !right->IsScalar()) {
      Refuse("arithmetic between two series (\"" + op + "\" with a series on both sides)");
      return nullptr;
    }
    auto node = std::make_unique<Node>();
    node->kind = NodeKind::kBinary;
    node->op = op;
    return Adopt(std::move(node), std::move(left), std::move(right));
  }

  NodePtr Postfix() {
    const size_t start = tok_.pos;
    NodePtr node = Primary();
    if (!node || !error_.empty()) return nullptr;
    if (IsIdent("bool") || IsIdent("on") || IsIdent("ignoring") || IsIdent("group_left") || IsIdent("group_right")) {
      Refuse("\"" + tok_.text + "\"");
      return nullptr;
    }
    if (IsPunct("[")) {
      // Parentheses leave no node behind, so in "(x[5m])[1h]" the selector arrives here with its
      // range already set.
      if (node->kind != NodeKind::kSelector || node->rangeMs != 0) {
        Refuse("a subquery");
        return nullptr;
      }
      Advance();
      if (tok_.kind != Tok::kDuration) {
        if (tok_.kind == Tok::kNumber) Fail(tok_.pos, "a range needs a unit, as in [5m]");
        else Fail(tok_.pos, "expected a duration, found " + Describe(tok_));
        return nullptr;
      }
      const int64_t range = tok_.ms;
      Advance();
      // The lexer lets a colon start an identifier, so in [1h:5m] the token after 1h is the
      // identifier ":5m".
      if (IsPunct(":") || (tok_.kind == Tok::kIdent && tok_.text[0] == ':')) {
        Refuse("a subquery");
        return nullptr;
      }
      if (!Expect("]")) return nullptr;
      // Zero, as in "[0s]", must not pass, because a rangeMs of 0 means that the selector has no
      // range.
      if (range <= 0) {
        Fail(start, "a range must be longer than zero");
        return nullptr;
      }
      node->rangeMs = range;
    }
    if (IsPunct("@")) {
      Refuse("the @ modifier");
      return nullptr;
    }
    if (IsIdent("offset")) {
      if (node->kind != NodeKind::kSelector) {
        Refuse("offset on anything but a selector");
        return nullptr;
      }
      Advance();
      bool negative = false;
      if (IsPunct("-") || IsPunct("+")) {
        negative = tok_.text == "-";
        Advance();
      }
      if (tok_.kind != Tok::kDuration) {
        Fail(tok_.pos, "expected a duration after offset, found " + Describe(tok_));
        return nullptr;
      }
      // The lexer's durations carry no sign, so it was read as a token of its own: offset -5m
      // gives -300000.
      node->offsetMs = negative ? -tok_.ms : tok_.ms;
      Advance();
      if (IsPunct("@")) {
        Refuse("the @ modifier");
        return nullptr;
      }
      if (IsPunct("[")) {
        Fail(tok_.pos, "a range comes before offset");
        return nullptr;
      }
    }
    return node;
  }

  NodePtr Primary() {
    if (!error_.empty()) return nullptr;
    switch (tok_.kind) {
      case Tok::kNumber: {
        auto node = std::make_unique<Node>();
        node->number = tok_.number;
        Advance();
        return node;
      }
      case Tok::kDuration:
        Fail(tok_.pos, "a duration is not a number: " + Describe(tok_));
        return nullptr;
      case Tok::kString:
        Refuse("a string as a value");
        return nullptr;
      case Tok::kEnd:
        Unexpected();
        return nullptr;
      case Tok::kPunct:
        if (IsPunct("(")) {
          Advance();
          NodePtr inner = Expr();
          if (!inner || !Expect(")")) return nullptr;
          return inner;
        }
        if (IsPunct("{")) return Selector("");
        Unexpected();
        return nullptr;
      case Tok::kIdent:
        break;
    }
    const std::string name = tok_.text;
    const std::string lower = Lower(name);
    if (lower == "inf" || lower == "nan") {
      auto node = std::make_unique<Node>();
      node->number = lower == "inf" ? std::numeric_limits<double>::infinity() : std::nan("");
      Advance();
      return node;
    }
    for (std::string_view word : {"bool", "on", "ignoring", "group_left", "group_right"}) {
      if (lower == word) {
        Refuse("vector matching (\"" + name + "\")");
        return nullptr;
      }
    }
    static constexpr std::string_view kAggregations[] = {"sum", "min", "max", "avg", "count"};
    static constexpr std::string_view kOtherAggregations[] = {"group", "stddev", "stdvar", "topk", "bottomk",
                                                              "quantile", "count_values", "limitk", "limit_ratio"};
    // Compared in exact case and without looking further, so a metric called sum has to be
    // selected as {__name__="sum"}.
    for (std::string_view a : kAggregations)
      if (name == a) return Aggregate();
    Advance();
    // One token of lookahead tells the two uses apart: topk( is the refused aggregation, but topk
    // alone or topk{...} is a metric of that name.
    const bool call = IsPunct("(") || IsIdent("by") || IsIdent("without");
    for (std::string_view a : kOtherAggregations) {
      if (name == a && call) {
        Refuse("aggregation \"" + name + "\"");
        return nullptr;
      }
    }
    if (IsPunct("(")) {
      if (name == "delta" || name == "increase") return Call(name);
      Refuse("function \"" + name + "\"");
      return nullptr;
    }
    return Selector(name);
  }

  NodePtr Selector(const std::string& name) {
    auto node = std::make_unique<Node>();
    node->kind = NodeKind::kSelector;
    if (!name.empty()) {
      Matcher m;
      Matcher::Make(Matcher::Op::kEqual, "__name__", name, m);
      node->matchers.push_back(std::move(m));
    }
    if (!IsPunct("{")) return node;
    Advance();
    while (error_.empty() && !IsPunct("}")) {
      if (tok_.kind != Tok::kIdent || !IsLabelName(tok_.text)) {
        Fail(tok_.pos, "expected a label name, found " + Describe(tok_));
        return nullptr;
      }
      std::string label = tok_.text;
      Advance();
      Matcher::Op op;
      if (IsPunct("=")) op = Matcher::Op::kEqual;
      else if (IsPunct("!=")) op = Matcher::Op::kNotEqual;
      else if (IsPunct("=~")) op = Matcher::Op::kRegex;
      else if (IsPunct("!~")) op = Matcher::Op::kNotRegex;
      else {
        Fail(tok_.pos, "expected a matcher operator (=, !=, =~, !~) after \"" + label + "\", found " + Describe(tok_));
        return nullptr;
      }
      Advance();
      if (tok_.kind != Tok::kString) {
        Fail(tok_.pos, "expected a string after the matcher of \"" + label + "\", found " + Describe(tok_));
        return nullptr;
      }
      Matcher m;
      if (std::string err = Matcher::Make(op, label, tok_.text, m); !err.empty()) {
        Fail(tok_.pos, err);
        return nullptr;
      }
      node->matchers.push_back(std::move(m));
      Advance();
      // After a comma the loop test accepts a closing brace, so a trailing comma as in {a="b",} is
      // taken.
      if (IsPunct(",")) {
        Advance();
      } else if (!IsPunct("}")) {
        Fail(tok_.pos, "expected \",\" or \"}\" in a selector, found " + Describe(tok_));
        return nullptr;
      }
    }
    if (!error_.empty()) return nullptr;
    Advance();
    // Catches "{}"; a metric name has already added its own matcher, so name{} passes.
    if (node->matchers.empty()) {
      Fail(tok_.pos, "a selector needs at least one matcher");
      return nullptr;
    }
    return node;
  }

  // Entered with tok_ on by or without. The list may be empty: by () leaves the node just as it is
  // with no clause at all.
  bool Grouping(Node& node) {
    node.without = IsIdent("without");
    Advance();
    if (!Expect("(")) return false;
    while (error_.empty() && !IsPunct(")")) {
      if (tok_.kind != Tok::kIdent || !IsLabelName(tok_.text)) {
        Fail(tok_.pos, "expected a label name in the grouping, found " + Describe(tok_));
        return false;
      }
      node.grouping.push_back(tok_.text);
      Advance();
      if (IsPunct(",")) Advance();
      else if (!IsPunct(")")) {
        Fail(tok_.pos, "expected \",\" or \")\" in the grouping, found " + Describe(tok_));
        return false;
      }
    }
    return Expect(")");
  }

  // The grouping may stand before or after the argument, but once: in sum by (a) (x) by (b) the
  // second clause is left over and ends as an unexpected token in Run.
  NodePtr Aggregate() {
    Depth depth(*this);
    auto node = std::make_unique<Node>();
    node->kind = NodeKind::kAggregate;
    node->op = tok_.text;
    Advance();
    bool grouped = false;
    if (IsIdent("by") || IsIdent("without")) {
      if (!Grouping(*node)) return nullptr;
      grouped = true;
    }
    if (!Expect("(")) return nullptr;
    NodePtr inner = Expr();
    if (!inner) return nullptr;
    if (IsPunct(",")) {
      Refuse("a parameter to \"" + node->op + "\"");
      return nullptr;
    }
    if (!Expect(")")) return nullptr;
    if (!grouped && (IsIdent("by") || IsIdent("without"))) {
      if (!Grouping(*node)) return nullptr;
    }
    if (inner->IsScalar()) {
      Fail(tok_.pos, "\"" + node->op + "\" takes a series, not a number");
      return nullptr;
    }
    return Adopt(std::move(node), std::move(inner));
  }

  // Entered with tok_ on the opening parenthesis. An argument x[1h] gives a kCall node over a
  // selector with rangeMs 3600000. The test looks at the argument node itself, so delta(-x[1h])
  // fails.
  NodePtr Call(const std::string& name) {
    Depth depth(*this);
    const size_t at = tok_.pos;
    Advance();  // "("
    NodePtr arg = Expr();
    if (!arg) return nullptr;
    if (IsPunct(",")) {
      Fail(tok_.pos, name + "() takes one argument");
      return nullptr;
    }
    if (!Expect(")")) return nullptr;
    if (arg->kind != NodeKind::kSelector || arg->rangeMs == 0) {
      Fail(at, name + "() takes a range selector, as in " + name + "(vorl_asset_count{library=\"...\"}[1h])");
      return nullptr;
    }
    auto node = std::make_unique<Node>();
    node->kind = NodeKind::kCall;
    node->op = name;
    return Adopt(std::move(node), std::move(arg));
  }

  // A range selector stands only as the argument of a function.
  void CheckRanges(const Node& node, bool argument) {
    // Runs on the finished tree because Postfix cannot tell what surrounds a selector: sum(x[5m])
    // fits the grammar and is refused here.
    if (!error_.empty()) return;
    if (node.kind == NodeKind::kSelector && node.rangeMs != 0 && !argument)
      return Refuse("a range selector outside delta() or increase()");
    for (const auto& child : node.args) CheckRanges(*child, node.kind == NodeKind::kCall);
  }

  int depth_ = 0;
};

}  // namespace

// An op other than the five tested is taken as ^, so callers must pass a valid one. The result of
// % keeps the sign of the dividend, as fmod does: -5 % 3 gives -2.
double Arithmetic(std::string_view op, double a, double b) {
  if (op == "+") return a + b;
  if (op == "-") return a - b;
  if (op == "*") return a * b;
  if (op == "/") return a / b;
  if (op == "%") return std::fmod(a, b);
  return std::pow(a, b);
}

// Testing the kind is enough, because Unary and Binary fold arithmetic of numbers into one kNumber
// node.
bool Node::IsScalar() const { return kind == NodeKind::kNumber; }

Parsed ParseQuery(std::string_view text) { return Parser(text).Run(); }

// Units are tried first, then plain seconds: "30" has no unit, fails the first reading and gives
// 30000, and "-1.5" gives -1500. Only the seconds form can be negative. ms is written on success
// alone.
bool ParseDuration(std::string_view text, int64_t& ms) {
  if (ParseUnitDuration(text, ms)) return true;
  double seconds = 0;
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.' || text[0] == '-' ||
                        text[0] == '+'))
    return false;
  // 9e12 seconds are 9e15 ms, still below 2^53, so a double holds them exactly and int64_t has
  // room to spare. The finite test turns away a text such as "1e999".
  if (!ParseNumber(text, seconds) || !std::isfinite(seconds) || std::fabs(seconds) > 9e12) return false;
  ms = static_cast<int64_t>(std::llround(seconds * 1000));
  return true;
}

}  // namespace api::prom
