/*
 * Stores routes in one tree of path segments per method and looks requests up in it. Add walks
 * down segment by segment, creating nodes as needed, and hangs the handler chain on the last one.
 * Find walks the same tree through Match, which backs out of a branch that leads nowhere and tries
 * the next kind of child. Routes lists what the trees hold.
 */
#include "api/engine/router.h"

#include "comm/hex.h"

namespace api::engine {

// One place in the tree, reached by the segments above it. The names of a parameter or catch-all
// are kept in the parent, beside the child they lead to.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_all_name;
  // Null on a node that is only a step towards longer routes; runs and pattern mean something only
  // once this is set.
  std::unique_ptr<HandlersChain> chain;
  Runs runs = Runs::kOnPool;
  std::string pattern;
};

// Defined here, where Node is a complete type, because destroying the unique_ptrs in trees_ needs
// that.
Router::Router() = default;
Router::~Router() = default;

namespace {

// "/a/b/" -> "a", "b", "" (an empty last segment stands for the trailing slash).
std::vector<std::string_view> Segments(std::string_view path) {
  // The path must not be empty, which Add checks before calling. The pieces are views into the
  // caller's text, and "/" gives a single empty segment.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

comm::Error Router::Add(std::string_view method, std::string_view path, HandlersChain chain, Runs runs) {
  auto conflict = [&](std::string_view why) {
    return comm::Error(std::string(method) + " " + std::string(path) + ": " + std::string(why));
  };
  if (path.empty() || path[0] != '/') return conflict("path must begin with '/'");
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segments = Segments(path);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (!seg.empty() && seg[0] == '*') {
      if (i + 1 != segments.size()) return conflict("catch-all must be the last segment");
      if (seg.size() == 1) return conflict("catch-all needs a name");
      if (!node->literals.empty() || node->param) return conflict("catch-all conflicts with existing routes");
      if (node->catch_all && node->catch_all_name != seg.substr(1))
        return conflict("catch-all conflicts with '*" + node->catch_all_name + "'");
      if (!node->catch_all) node->catch_all = std::make_unique<Node>();
      node->catch_all_name = std::string(seg.substr(1));
      node = node->catch_all.get();
      continue;
    }
    if (node->catch_all) return conflict("conflicts with catch-all '*" + node->catch_all_name + "'");
    if (!seg.empty() && seg[0] == ':') {
      if (seg.size() == 1) return conflict("parameter needs a name");
      // A node holds one parameter name, so after "/users/:id" a route "/users/:name/posts" is
      // refused, while "/users/:id/posts" shares the node.
      if (node->param && node->param_name != seg.substr(1))
        return conflict("':" + std::string(seg.substr(1)) + "' conflicts with ':" + node->param_name + "'");
      if (!node->param) node->param = std::make_unique<Node>();
      node->param_name = std::string(seg.substr(1));
      node = node->param.get();
      continue;
    }
    // An empty last segment is stored as the literal "", which keeps "/a" and "/a/" apart as two
    // routes.
    auto& child = node->literals[std::string(seg)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (node->chain) return conflict("already registered as " + node->pattern);
  node->chain = std::make_unique<HandlersChain>(std::move(chain));
  node->runs = runs;
  node->pattern = std::string(path);
  return {};
}

namespace {

// The node holding the chain of the route that matches, or null.
// Percent-decodes text of a path that parsed as one (its escapes are whole).
std::string Decoded(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // An escape needs two more characters. "%2F" gives hi 2 and lo 15, and 2 << 4 | 15 is 47, a
    // slash; what does not decode is copied as it stands.
    int hi = encoded[i] == '%' && i + 2 < encoded.size() ? comm::HexDigitValue(encoded[i + 1]) : -1;
    int lo = hi >= 0 ? comm::HexDigitValue(encoded[i + 2]) : -1;
    if (lo < 0) {
      out += encoded[i];
      continue;
    }
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// Searches depth first, trying the literal child, then the parameter, then the catch-all. With
// "/a/:x/c" and "/:y/b/d", the path "/a/b/d" first goes down the literal "a", fails at "d", and
// then matches the second route with y = "a".
template <class NodeT>
const NodeT* Match(const NodeT* node, std::string_view rest, Params& params) {
  // rest: what follows the slash before the current segment, still encoded;
  // each segment is decoded on its own, so an escaped "/" stays inside it.
  size_t slash = rest.find('/');
  std::string_view raw = rest.substr(0, slash);
  // Owns the decoded text that seg points to, so it has to live as long as seg is used.
  std::string decoded;
  std::string_view seg = raw;
  if (raw.find('%') != std::string_view::npos) seg = decoded = Decoded(raw);
  bool last = slash == std::string_view::npos;
  std::string_view tail = last ? std::string_view() : rest.substr(slash + 1);
  auto descend = [&](const NodeT* child) -> const NodeT* {
    // On the last segment a child without a chain is no match, so the search goes on with the
    // other kinds of child.
    if (last) return child->chain ? child : nullptr;
    return Match(child, tail, params);
  };
  if (auto it = node->literals.find(seg); it != node->literals.end()) {
    if (const NodeT* n = descend(it->second.get())) return n;
  }
  if (node->param && !seg.empty()) {
    // Remembers how many parameters were set before this branch; cutting back to that on failure
    // keeps values of an abandoned branch out of the result.
    size_t mark = params.size();
    params.emplace_back(node->param_name, std::string(seg));
    if (const NodeT* n = descend(node->param.get())) return n;
    params.resize(mark);
  }
  if (node->catch_all && node->catch_all->chain) {
    params.emplace_back(node->catch_all_name, "/" + Decoded(rest));
    return node->catch_all.get();
  }
  return nullptr;
}

}  // namespace

const HandlersChain* Router::Find(std::string_view method, std::string_view path, Params& params, Runs* runs,
                                  const std::string** pattern) const {
  // The map's std::less<> comparator allows a lookup by string_view without building a string.
  auto it = trees_.find(method);
  if (it == trees_.end() || path.empty() || path[0] != '/') return nullptr;
  params.clear();
  const Node* node = Match(it->second.get(), path.substr(1), params);
  if (!node) {
    params.clear();
    return nullptr;
  }
  if (runs) *runs = node->runs;
  if (pattern) *pattern = &node->pattern;
  // The chain stays owned by the tree; the caller gets only a pointer to it.
  return node->chain.get();
}

namespace {

// Visits a node before its children, and literals in the map's sorted order, so the listing does
// not depend on the order in which routes were added.
template <class NodeT>
void Collect(const NodeT& node, const std::string& method, std::vector<std::pair<std::string, std::string>>& out) {
  if (node.chain) out.emplace_back(method, node.pattern);
  for (const auto& [seg, child] : node.literals) Collect(*child, method, out);
  if (node.param) Collect(*node.param, method, out);
  if (node.catch_all) Collect(*node.catch_all, method, out);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [method, root] : trees_) Collect(*root, method, out);
  return out;
}

}  // namespace api::engine
