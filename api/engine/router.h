#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/engine/request_context.h"
#include "comm/error.h"

namespace api::engine {

using Params = std::vector<std::pair<std::string, std::string>>;

// Routes of one engine, one tree of path segments per method. A segment is a
// literal, ":name" (one non-empty segment) or, as the last one, "*name" (the
// rest of the path with its leading slash). Literals win over a parameter at
// the same place; a catch-all shares its place with nothing.
class Router {
 public:
  Router();
  ~Router();

  // Fails when the path is malformed or conflicts with a route of the method.
  comm::Error Add(std::string_view method, std::string_view path, HandlersChain chain, Runs runs = Runs::kOnPool);
  // The chain of the route matching the path as sent (percent-encoded; each
  // segment is decoded on its own), with its decoded parameters;
  // when runs is given, where the route runs; when pattern is given, the
  // route as it was added (lives as long as the router).
  const HandlersChain* Find(std::string_view method, std::string_view path, Params& params, Runs* runs = nullptr,
                            const std::string** pattern = nullptr) const;
  // Every registered route as (method, pattern as given to Add), by method.
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

}  // namespace api::engine
