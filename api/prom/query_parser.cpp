#include "api/prom/query_parser.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <limits>

#include "comm/time.h"

namespace api::prom {
namespace {

enum class Tok { kEnd, kIdent, kNumber, kDuration, kString, kPunct };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // as written; a string's decoded value
  size_t pos = 0;
  double number = 0;
  int64_t ms = 0;
};

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool IsLabelName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "1h30m": units in the order y w d h m s ms, each at most once.
bool ParseUnitDuration(std::string_view text, int64_t& ms) {
  static constexpr struct {
    std::string_view unit;
    int64_t ms;
  } kUnits[] = {{"y", 365 * comm::kDayMillis}, {"w", 7 * comm::kDayMillis}, {"d", comm::kDayMillis}, {"h", 3600000},
                {"m", 60000},                   {"s", 1000},                  {"ms", 1}};
  constexpr int64_t kMost = int64_t{1} << 52;
  size_t i = 0, next = 0;
  int64_t total = 0;
  if (text.empty()) return false;
  while (i < text.size()) {
    size_t j = i;
    int64_t n = 0;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      n = n * 10 + (text[j] - '0');
      if (n > kMost) return false;
      ++j;
    }
    if (j == i) return false;
    size_t k = j;
    while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) ++k;
    std::string_view unit = text.substr(j, k - j);
    bool found = false;
    for (size_t u = next; u < std::size(kUnits); ++u) {
      if (kUnits[u].unit != unit) continue;
      if (n > kMost / kUnits[u].ms) return false;
      total += n * kUnits[u].ms;
      if (total > kMost) return false;
      next = u + 1;
      found = true;
      break;
    }
    if (!found) return false;
    i = k;
  }
  ms = total;
  return true;
}

bool ParseNumber(std::string_view text, double& out) {
  if (text.empty() || text.size() > 64) return false;
  std::string copy(text);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  std::string lower = Lower(text);
  // strtod also reads "inf" and "nan"; a number token starts with a digit or
  // a point, and those words are identifiers.
  if (lower.find("inf") != std::string::npos || lower.find("nan") != std::string::npos) return false;
  out = v;
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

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
  // ---- tokens ----
  void Fail(size_t pos, const std::string& what) {
    if (error_.empty()) error_ = "parse error at char " + std::to_string(pos + 1) + ": " + what;
  }
  void Refuse(const std::string& what) {
    if (error_.empty()) error_ = what + " is not supported";
  }
  std::string Describe(const Token& t) const {
    switch (t.kind) {
      case Tok::kEnd:
        return "end of input";
      case Tok::kString:
        return "string";
      default:
        return "\"" + t.text + "\"";
    }
  }
  void Unexpected() { Fail(tok_.pos, "unexpected " + Describe(tok_)); }

  void Advance() {
    if (!error_.empty()) {
      tok_ = Token{Tok::kEnd, "", text_.size()};
      return;
    }
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else {
        break;
      }
    }
    tok_ = Token{};
    tok_.pos = pos_;
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    if (IsIdentStart(c)) {
      size_t j = pos_;
      while (j < text_.size() && IsIdentChar(text_[j])) ++j;
      tok_.kind = Tok::kIdent;
      tok_.text = std::string(text_.substr(pos_, j - pos_));
      pos_ = j;
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && pos_ + 1 < text_.size() &&
                                                        std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
      size_t j = pos_;
      while (j < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[j])) || text_[j] == '.' ||
                                  ((text_[j] == '+' || text_[j] == '-') && (text_[j - 1] == 'e' || text_[j - 1] == 'E') &&
                                   text_.substr(pos_, 2) != "0x" && text_.substr(pos_, 2) != "0X")))
        ++j;
      std::string_view run = text_.substr(pos_, j - pos_);
      tok_.text = std::string(run);
      if (ParseNumber(run, tok_.number)) {
        tok_.kind = Tok::kNumber;
      } else if (ParseUnitDuration(run, tok_.ms)) {
        tok_.kind = Tok::kDuration;
      } else {
        Fail(pos_, "bad number or duration \"" + tok_.text + "\"");
      }
      pos_ = j;
      return;
    }
    if (c == '"' || c == '\'' || c == '`') {
      ReadString(c);
      return;
    }
    static constexpr std::string_view kTwo[] = {"==", "!=", "=~", "!~", "<=", ">="};
    for (std::string_view two : kTwo) {
      if (text_.substr(pos_, 2) == two) {
        tok_.kind = Tok::kPunct;
        tok_.text = std::string(two);
        pos_ += 2;
        return;
      }
    }
    if (std::string_view("(){}[],=+-*/%^<>@:").find(c) != std::string_view::npos) {
      tok_.kind = Tok::kPunct;
      tok_.text = std::string(1, c);
      ++pos_;
      return;
    }
    Fail(pos_, "unexpected character '" + std::string(1, c) + "'");
  }

  void ReadString(char quote) {
    const size_t start = pos_++;
    std::string value;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      char c = text_[pos_++];
      if (c == '\n' && quote != '`') return Fail(start, "unterminated string");
      if (c != '\\' || quote == '`') {
        value += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case '\\': value += '\\'; break;
        case '"': value += '"'; break;
        case '\'': value += '\''; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'a': value += '\a'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'v': value += '\v'; break;
        default:
          return Fail(pos_ - 2, "unknown escape \"\\" + std::string(1, e) + "\" in a string");
      }
    }
    if (pos_ >= text_.size()) return Fail(start, "unterminated string");
    ++pos_;
    tok_.kind = Tok::kString;
    tok_.text = std::move(value);
  }

  bool IsPunct(std::string_view p) const { return tok_.kind == Tok::kPunct && tok_.text == p; }
  bool IsIdent(std::string_view word) const { return tok_.kind == Tok::kIdent && Lower(tok_.text) == word; }
  bool Expect(std::string_view p) {
    if (!IsPunct(p)) {
      Fail(tok_.pos, "expected \"" + std::string(p) + "\", found " + Describe(tok_));
      return false;
    }
    Advance();
    return true;
  }

  // ---- grammar ----
  struct Depth {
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
    while (left && error_.empty() && (IsPunct("+") || IsPunct("-"))) {
      std::string op = tok_.text;
      Advance();
      left = Binary(op, std::move(left), Multiplicative());
    }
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

  NodePtr Unary() {
    Depth depth(*this);
    if (!error_.empty()) return nullptr;
    if (IsPunct("-") || IsPunct("+")) {
      const bool minus = tok_.text == "-";
      Advance();
      NodePtr inner = Unary();
      if (!inner || !minus) return inner;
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
      if (IsPunct(":") || (tok_.kind == Tok::kIdent && tok_.text[0] == ':')) {
        Refuse("a subquery");
        return nullptr;
      }
      if (!Expect("]")) return nullptr;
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
    for (std::string_view a : kAggregations)
      if (name == a) return Aggregate();
    Advance();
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
      if (IsPunct(",")) {
        Advance();
      } else if (!IsPunct("}")) {
        Fail(tok_.pos, "expected \",\" or \"}\" in a selector, found " + Describe(tok_));
        return nullptr;
      }
    }
    if (!error_.empty()) return nullptr;
    Advance();
    if (node->matchers.empty()) {
      Fail(tok_.pos, "a selector needs at least one matcher");
      return nullptr;
    }
    return node;
  }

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
    if (!error_.empty()) return;
    if (node.kind == NodeKind::kSelector && node.rangeMs != 0 && !argument)
      return Refuse("a range selector outside delta() or increase()");
    for (const auto& child : node.args) CheckRanges(*child, node.kind == NodeKind::kCall);
  }

  std::string_view text_;
  size_t pos_ = 0;
  Token tok_;
  std::string error_;
  int depth_ = 0;
};

}  // namespace

double Arithmetic(std::string_view op, double a, double b) {
  if (op == "+") return a + b;
  if (op == "-") return a - b;
  if (op == "*") return a * b;
  if (op == "/") return a / b;
  if (op == "%") return std::fmod(a, b);
  return std::pow(a, b);
}

bool Node::IsScalar() const { return kind == NodeKind::kNumber; }

Parsed ParseQuery(std::string_view text) { return Parser(text).Run(); }

bool ParseDuration(std::string_view text, int64_t& ms) {
  if (ParseUnitDuration(text, ms)) return true;
  double seconds = 0;
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.' || text[0] == '-' ||
                        text[0] == '+'))
    return false;
  if (!ParseNumber(text, seconds) || !std::isfinite(seconds) || std::fabs(seconds) > 9e12) return false;
  ms = static_cast<int64_t>(std::llround(seconds * 1000));
  return true;
}

}  // namespace api::prom
