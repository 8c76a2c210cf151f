#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/engine/request_context.h"

namespace api::engine {

// Session values kept in a cookie signed with HMAC-SHA256 (not encrypted):
// payload, issue time and signature, each checked when read back.
class CookieStore {
 public:
  using Values = std::map<std::string, std::string>;

  explicit CookieStore(std::string key, std::chrono::seconds max_age = std::chrono::hours(24 * 30))
      : key_(std::move(key)), max_age_(max_age) {}

  std::string Encode(std::string_view name, const Values& values) const;
  // Nothing when the cookie is malformed, badly signed or too old.
  std::optional<Values> Decode(std::string_view name, std::string_view cookie) const;
  std::chrono::seconds MaxAge() const { return max_age_; }

 private:
  std::string key_;
  std::chrono::seconds max_age_;
};

// One request's session, read from its cookie on first use. A cookie is
// only ever sent by Save().
class Session {
 public:
  Session(RequestContext& c, std::shared_ptr<const CookieStore> store, std::string name)
      : c_(c), store_(std::move(store)), name_(std::move(name)) {}

  std::optional<std::string> Get(const std::string& key);
  void Set(const std::string& key, std::string value);
  void Delete(const std::string& key);
  void Save();

 private:
  void Load();

  RequestContext& c_;
  std::shared_ptr<const CookieStore> store_;
  std::string name_;
  bool loaded_ = false;
  CookieStore::Values values_;
};

// What the session middleware gives every request.
struct SessionSource {
  std::string name;
  std::shared_ptr<const CookieStore> store;
};

// Attaches a Session named `name` to every request.
HandlerFunc Sessions(std::string name, std::shared_ptr<const CookieStore> store);
// The session attached by Sessions; raises comm::Exception without one.
Session& DefaultSession(RequestContext& c);

}  // namespace api::engine
