#pragma once

// One label matcher of a selector: =, !=, =~ or !~ against a label's value.
// Regexes are whole-value matches and run on RE2, whose time is linear in
// the text and whose memory is bounded, so a hostile pattern cannot hang or
// overflow a thread.

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace api::prom {

// Longest pattern a regex matcher takes.
inline constexpr size_t kMaxRegexBytes = 1024;

class Matcher {
 public:
  enum class Op { kEqual, kNotEqual, kRegex, kNotRegex };

  // An error text when the regex does not compile or is too long.
  static std::string Make(Op op, std::string name, std::string value, Matcher& out);

  Op GetOp() const { return op_; }
  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  bool IsRegex() const { return op_ == Op::kRegex || op_ == Op::kNotRegex; }
  // A missing label matches as the empty value.
  bool Matches(std::string_view value) const;
  // The operator as written: "=", "!=", "=~", "!~".
  std::string_view OpText() const;

 private:
  Op op_ = Op::kEqual;
  std::string name_;
  std::string value_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace api::prom
