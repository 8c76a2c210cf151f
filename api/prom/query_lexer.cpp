/*
 * Splits query text into tokens for the parser, one per Advance call, and reads the numbers and
 * durations among them. Advance skips spaces and # comments, then leaves the next token in tok_
 * and the position after it in pos_. The first failure is kept in error_, and from then on Advance
 * yields end tokens, so a parser that goes on reading runs out of input. ParseNumber and
 * ParseUnitDuration keep no state and also serve ParseDuration in the parser.
 */
#include "api/prom/query_lexer.h"

#include <cctype>
#include <cstdlib>

#include "comm/time.h"

namespace api::prom::lexer {

// A colon may start a name here but not a label name, which IsLabelName checks apart. The cast
// matters: passing a negative char to isalpha is undefined behaviour.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool IsLabelName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// IsIdent compares words with this result, so the word it is given must be in lower case.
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
  // Bounds n and the total at 2^52. As n is tested after each digit, n * 10 cannot overflow, and
  // the division below tests the product before it is formed.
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
    // The search starts after the last unit used, which enforces both order and uniqueness.
    // "1h30m" gives 3600000 + 1800000 = 5400000, while "30m1h" fails because h lies before next.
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
  // The whole text must be consumed: "5m" stops at m and is left for ParseUnitDuration. Too large
  // a value, such as "1e999", passes as infinity.
  if (end != copy.c_str() + copy.size()) return false;
  std::string lower = Lower(text);
  // strtod also reads "inf" and "nan"; a number token starts with a digit or
  // a point, and those words are identifiers.
  if (lower.find("inf") != std::string::npos || lower.find("nan") != std::string::npos) return false;
  out = v;
  return true;
}

std::string Lexer::Describe(const Token& t) const {
  switch (t.kind) {
    case Tok::kEnd:
      return "end of input";
    case Tok::kString:
      return "string";
    default:
      return "\"" + t.text + "\"";
  }
}

void Lexer::Advance() {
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
    // The run takes letters too, so "1h30m" stays one token. A sign belongs to it only after an
    // exponent's e, as in "1e-3"; in hex e is a digit, so "0x1e+2" is 30 plus 2.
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
  // Tried before the single characters, or "<=" would split into "<" and "=".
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

// Decodes into value and fills tok_ once the closing quote is found, so a failed string leaves the
// end token that Advance prepared. Backquoted text is taken raw: it has no escapes and may span
// lines.
void Lexer::ReadString(char quote) {
  const size_t start = pos_++;
  std::string value;
  while (pos_ < text_.size() && text_[pos_] != quote) {
    char c = text_[pos_++];
    if (c == '\n' && quote != '`') return Fail(start, "unterminated string");
    if (c != '\\' || quote == '`') {
      value += c;
      continue;
    }
    // A backslash as the last character ends the loop and is reported below as an unterminated
    // string.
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

// Moves on only when p matches; on a mismatch the failure is recorded at the current token.
bool Lexer::Expect(std::string_view p) {
  if (!IsPunct(p)) {
    Fail(tok_.pos, "expected \"" + std::string(p) + "\", found " + Describe(tok_));
    return false;
  }
  Advance();
  return true;
}

}  // namespace api::prom::lexer
