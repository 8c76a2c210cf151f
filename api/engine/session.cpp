#include "api/engine/session.h"

#include <charconv>

#include "api/engine/signing.h"
#include "comm/error.h"
#include "comm/json.h"
#include "comm/time.h"

namespace api::engine {
// Yields payload|stamp|signature. Neither base64url text nor digits contain '|', so Decode can
// split at the first two bars. Signing the name as well stops a value from being accepted under
// another cookie name.
std::string CookieStore::Encode(std::string_view name, const Values& values) const {
  std::string payload = Base64UrlEncode(comm::ToJson(values).value);
  std::string stamp = std::to_string(comm::Time::Now().UnixSeconds());
  std::string signed_part = std::string(name) + "|" + stamp + "|" + payload;
  return payload + "|" + stamp + "|" + Base64UrlEncode(HmacSha256(key_, signed_part));
}

std::optional<CookieStore::Values> CookieStore::Decode(std::string_view name, std::string_view cookie) const {
  size_t a = cookie.find('|');
  size_t b = a == std::string_view::npos ? a : cookie.find('|', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view payload = cookie.substr(0, a);
  std::string_view stamp = cookie.substr(a + 1, b - a - 1);
  auto mac = Base64UrlDecode(cookie.substr(b + 1));
  std::string signed_part = std::string(name) + "|" + std::string(stamp) + "|" + std::string(payload);
  // Checked before the stamp and the JSON are parsed, so those steps only see text signed with
  // key_.
  if (!mac || !ConstantTimeEqual(*mac, HmacSha256(key_, signed_part))) return std::nullopt;
  int64_t issued = 0;
  auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), issued);
  if (ec != std::errc() || end != stamp.data() + stamp.size()) return std::nullopt;
  int64_t now = comm::Time::Now().UnixSeconds();
  // A stamp up to 300 seconds ahead of this clock still passes; the default age limit is 30 days,
  // 2592000 seconds.
  if (issued > now + 300 || now - issued > max_age_.count()) return std::nullopt;
  auto json = Base64UrlDecode(payload);
  if (!json) return std::nullopt;
  Values values;
  if (comm::FromJson(*json, values)) return std::nullopt;
  return values;
}

void Session::Load() {
  if (loaded_) return;
  // Set before decoding: a missing or refused cookie leaves values_ empty and is not tried again.
  loaded_ = true;
  if (auto cookie = c_.Cookie(name_)) {
    if (auto values = store_->Decode(name_, *cookie)) values_ = std::move(*values);
  }
}

std::optional<std::string> Session::Get(const std::string& key) {
  Load();
  auto it = values_.find(key);
  return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void Session::Set(const std::string& key, std::string value) {
  Load();
  values_[key] = std::move(value);
}

void Session::Delete(const std::string& key) {
  Load();
  values_.erase(key);
}

void Session::Save() {
  // Without this, saving before any other access would overwrite the cookie with an empty set.
  Load();
  std::string cookie = name_ + "=" + store_->Encode(name_, values_) + "; Path=/; Max-Age=" +
                       std::to_string(store_->MaxAge().count()) + "; HttpOnly; SameSite=Lax";
  // insert adds a field and keeps the Set-Cookie headers already there; a second Save adds a
  // second one.
  c_.Res().insert(http::field::set_cookie, cookie);
}

HandlerFunc Sessions(std::string name, std::shared_ptr<const CookieStore> store) {
  auto source = std::make_shared<const SessionSource>(SessionSource{std::move(name), std::move(store)});
  return [source](RequestContext& c) {
    if (c.GetSessionSource() != source.get()) c.SessionSlot().reset();
    c.SetSessionSource(source.get());
  };
}

Session& DefaultSession(RequestContext& c) {
  const SessionSource* source = c.GetSessionSource();
  if (!source) throw comm::Exception("no session middleware installed");
  auto& session = c.SessionSlot();
  if (!session) session = std::make_unique<Session>(c, source->store, source->name);
  return *session;
}

}  // namespace api::engine
