#pragma once

// The tokens of the Prometheus read API's query language, and the lexer its
// parser (query_parser.cpp) reads them with: the first error stays.

#include <cstdint>
#include <string>
#include <string_view>

namespace api::prom::lexer {

enum class Tok { kEnd, kIdent, kNumber, kDuration, kString, kPunct };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // as written; a string's decoded value
  size_t pos = 0;
  double number = 0;
  int64_t ms = 0;
};

bool IsIdentStart(char c);
bool IsIdentChar(char c);
bool IsLabelName(std::string_view s);
std::string Lower(std::string_view s);
bool ParseUnitDuration(std::string_view text, int64_t& ms);
bool ParseNumber(std::string_view text, double& out);

// The tokens of a query text, one at a time (tok_), with the first error.
class Lexer {
 protected:
  explicit Lexer(std::string_view text) : text_(text) {}

  void Fail(size_t pos, const std::string& what) {
    if (error_.empty()) error_ = "parse error at char " + std::to_string(pos + 1) + ": " + what;
  }
  void Refuse(const std::string& what) {
    if (error_.empty()) error_ = what + " is not supported";
  }
  void Unexpected() { Fail(tok_.pos, "unexpected " + Describe(tok_)); }
  bool IsPunct(std::string_view p) const { return tok_.kind == Tok::kPunct && tok_.text == p; }
  bool IsIdent(std::string_view word) const { return tok_.kind == Tok::kIdent && Lower(tok_.text) == word; }
  std::string Describe(const Token& t) const;
  void Advance();
  void ReadString(char quote);
  bool Expect(std::string_view p);

  std::string_view text_;
  size_t pos_ = 0;
  Token tok_;
  std::string error_;
};

}  // namespace api::prom::lexer
