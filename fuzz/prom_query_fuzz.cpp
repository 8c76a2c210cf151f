// The query language of the Prometheus read API: any text parses to a tree
// or to a message, the tree within the depth bound (evaluating and freeing
// it recurse), and the regexes it compiles
// answer on any value.

#include <string>

#include "api/prom/query_parser.h"
#include "fuzz/fuzz_check.h"

namespace {

// Every node has the children its kind needs; returns the depth.
int Check(const api::prom::Node& n) {
  using api::prom::NodeKind;
  switch (n.kind) {
    case NodeKind::kNumber:
      FUZZ_CHECK(n.args.empty());
      return 1;
    case NodeKind::kSelector:
      FUZZ_CHECK(n.args.empty() && !n.matchers.empty());
      for (const auto& m : n.matchers) {
        FUZZ_CHECK(!m.Name().empty());
        (void)m.Matches(m.Value());
        (void)m.Matches("62bb00000000000000000001");
      }
      FUZZ_CHECK(n.rangeMs >= 0);
      return 1;
    case NodeKind::kBinary:
      FUZZ_CHECK(n.args.size() == 2);
      FUZZ_CHECK(!(n.args[0]->IsScalar() && n.args[1]->IsScalar()));  // numbers are folded
      FUZZ_CHECK(n.args[0]->IsScalar() || n.args[1]->IsScalar());     // never two series
      break;
    case NodeKind::kCall:
      FUZZ_CHECK(n.args.size() == 1 && n.args[0]->kind == NodeKind::kSelector && n.args[0]->rangeMs > 0);
      FUZZ_CHECK(n.op == "delta" || n.op == "increase");
      break;
    case NodeKind::kAggregate:
    case NodeKind::kNegate:
      FUZZ_CHECK(n.args.size() == 1 && !n.args[0]->IsScalar());
      break;
  }
  int deepest = 0;
  for (const auto& child : n.args) {
    FUZZ_CHECK(child);
    if (n.kind != NodeKind::kCall) FUZZ_CHECK(child->kind != NodeKind::kSelector || child->rangeMs == 0);
    deepest = std::max(deepest, Check(*child));
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = FuzzText(data, size);
  api::prom::Parsed p = api::prom::ParseQuery(text);
  FUZZ_CHECK(bool(p.expr) != !p.error.empty());
  if (p.expr) {
    FUZZ_CHECK(text.size() <= api::prom::kMaxQueryBytes);
    FUZZ_CHECK(Check(*p.expr) <= api::prom::kMaxDepth);
  }
  int64_t ms = 0;
  if (api::prom::ParseDuration(text, ms)) FUZZ_CHECK(ms > -(int64_t{1} << 62) && ms < (int64_t{1} << 62));
  return 0;
}
