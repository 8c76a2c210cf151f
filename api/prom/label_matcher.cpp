/*
 * Compiles a label matcher once and then tests label values against it, by text comparison or with
 * the compiled regex, which copies of a matcher share.
 */
#include "api/prom/label_matcher.h"

#include <re2/re2.h>

namespace api::prom {
namespace {

// What one compiled pattern may hold; RE2 refuses patterns that need more.
constexpr int64_t kRegexMemory = 1 << 20;

}  // namespace

std::string Matcher::Make(Op op, std::string name, std::string value, Matcher& out) {
  out.op_ = op;
  out.name_ = std::move(name);
  out.value_ = std::move(value);
  out.re_.reset();
  if (!out.IsRegex()) return {};
  if (out.value_.size() > kMaxRegexBytes)
    return "regex of label \"" + out.name_ + "\" is longer than " + std::to_string(kMaxRegexBytes) + " bytes";
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMemory);
  // The pattern is compiled alone first, because the wrapping below can make a broken one valid:
  // "a)(b" is refused here, yet "^(?:a)(b)$" compiles.
  if (RE2 plain(out.value_, options); !plain.ok())
    return "invalid regex of label \"" + out.name_ + "\": " + plain.error();
  auto re = std::make_shared<const RE2>("^(?:" + out.value_ + ")$", options);
  if (!re->ok()) return "invalid regex of label \"" + out.name_ + "\": " + re->error();
  out.re_ = std::move(re);
  return {};
}

// For a regex operator this needs a Make that returned an empty text; after an error re_ is null.
bool Matcher::Matches(std::string_view value) const {
  switch (op_) {
    case Op::kEqual:
      return value == value_;
    case Op::kNotEqual:
      return value != value_;
    case Op::kRegex:
      return RE2::FullMatch(value, *re_);
    case Op::kNotRegex:
      return !RE2::FullMatch(value, *re_);
  }
  return false;
}

std::string_view Matcher::OpText() const {
  switch (op_) {
    case Op::kEqual:
      return "=";
    case Op::kNotEqual:
      return "!=";
    case Op::kRegex:
      return "=~";
    case Op::kNotRegex:
      return "!~";
  }
  return "";
}

}  // namespace api::prom
