#pragma once

// The query language of the Prometheus read API: a small subset, parsed by
// hand (recursive descent). What it takes:
//   selectors      name{label="v", label!="v", label=~"re", label!~"re"}
//   offset         <selector> offset 5m   (also a negative duration)
//   aggregations   sum, min, max, avg, count, with by (...) or without (...)
//   functions      delta(<selector>[5m]), increase(<selector>[5m])
//   arithmetic     + - * / % ^ where at least one side is a number
// Everything else is refused with a message naming what is not supported.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/prom/label_matcher.h"

namespace api::prom {

// Longest query text, and the deepest nesting and tree the parser takes (a
// chain such as 1 + x + x + ... is a tree as deep as it is long).
inline constexpr size_t kMaxQueryBytes = 16384;
inline constexpr int kMaxDepth = 64;

enum class NodeKind { kNumber, kSelector, kAggregate, kCall, kBinary, kNegate };

struct Node {
  NodeKind kind = NodeKind::kNumber;
  double number = 0;              // kNumber
  std::vector<Matcher> matchers;  // kSelector; a metric name is a "__name__" matcher
  int64_t rangeMs = 0;            // kSelector: the range of a function's argument, else 0
  int64_t offsetMs = 0;           // kSelector
  std::string op;                 // kAggregate, kCall: the name; kBinary: the operator
  bool without = false;           // kAggregate
  std::vector<std::string> grouping;
  std::vector<std::unique_ptr<Node>> args;  // kAggregate, kCall, kNegate: one; kBinary: two
  int height = 1;                           // levels of the tree from here down, at most kMaxDepth

  // A number, or arithmetic of numbers only.
  bool IsScalar() const;
};

using NodePtr = std::unique_ptr<Node>;

struct Parsed {
  NodePtr expr;       // null on error
  std::string error;  // "parse error: ..." or "... is not supported"
};

Parsed ParseQuery(std::string_view text);

// a op b for op one of + - * / % ^.
double Arithmetic(std::string_view op, double a, double b);

// A duration as "1h30m", "5m", "250ms" (units ms, s, m, h, d, w, y) or as
// seconds ("30", "1.5"), in milliseconds; false when it is neither or out of
// range.
bool ParseDuration(std::string_view text, int64_t& ms);

}  // namespace api::prom
