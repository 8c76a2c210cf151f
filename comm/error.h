#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace comm {

// The one error type: empty means "no error". An error may carry a code of
// its own (HTTP errors choose their envelope number with it); whether it has
// one is told apart from the code's value, so 0 is a code like any other.
class Error {
 public:
  // A failure as the library that raised it numbers it (the MongoDB driver's
  // error domain and code, say); kept apart from Code(), which answers use.
  struct Origin {
    uint32_t domain = 0;
    uint32_t code = 0;
  };

  Error() = default;
  explicit Error(std::string message) : state_(std::make_shared<const State>(State{std::move(message), {}})) {}
  Error(std::string message, int64_t code) : state_(std::make_shared<const State>(State{std::move(message), code})) {}
  Error(std::string message, Origin origin)
      : state_(std::make_shared<const State>(State{std::move(message), {}, origin})) {}

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& Message() const;
  bool HasCode() const { return state_ && state_->code.has_value(); }
  int64_t Code() const { return HasCode() ? *state_->code : 0; }  // 0 without a code
  std::optional<Origin> From() const { return state_ ? state_->origin : std::nullopt; }

  // Wraps this error with a context prefix: "prefix: message"; code and
  // origin stay.
  Error Wrap(const std::string& prefix) const;

 private:
  struct State {
    std::string message;
    std::optional<int64_t> code;
    std::optional<Origin> origin;
  };
  std::shared_ptr<const State> state_;
};

inline bool operator==(const Error& a, const Error& b) {
  if (!a || !b) return !a && !b;
  return a.Message() == b.Message() && a.HasCode() == b.HasCode() && a.Code() == b.Code();
}

// A value together with its error, read with structured bindings.
template <class T>
struct Result {
  T value{};
  Error err;
};

// A failure that is raised rather than returned; main turns an escaped one
// into the failure exit.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& what) : std::runtime_error(what) {}
  explicit Exception(const Error& err) : std::runtime_error(err.Message()) {}
};

}  // namespace comm
