#include "comm/nats_config_redis.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "comm/mask.h"
#include "comm/nats.h"
#include "comm/output.h"

namespace comm {

namespace {

std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t hash = text.find('#', pos);
    out.push_back(text.substr(pos, hash == std::string::npos ? std::string::npos : hash - pos));
    if (hash == std::string::npos) return out;
    pos = hash + 1;
  }
}

bool ParseDecimal(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (s.size() > 1 && s[0] == '-' && s[1] == '+')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<std::shared_ptr<RedisClient>> createRedisClient(const std::string& rediscnf) {
  auto fields = SplitFields(rediscnf);
  if (fields.size() < 2) {
    // A text in some other form may still carry a password.
    return {nullptr, Error(Sprintf("无效redis地址 需要127.0.0.1:6379#0#username#password当前 %s",
                                   EscapeControls(MaskRedisText(rediscnf)).c_str()))};
  }
  // The address field of a text in another form may hold a password.
  std::string shown = MaskRedisText(rediscnf);
  Println("redis-format addr => ", EscapeControls(shown.substr(0, shown.find('#'))));
  RedisClient::Options opts;
  opts.Addr = fields[0];
  if (!ParseDecimal(fields[1], opts.DB)) return {nullptr, Error("非法redis数据库 id")};
  if (fields.size() == 4) {
    opts.Username = fields[2];
    opts.Password = fields[3];
  }
  return {std::make_shared<RedisClient>(std::move(opts)), {}};
}

Result<std::shared_ptr<RedisClient>> NatsBus::newRedisFromConfig(bool dev, const std::string& key) {
  auto [value, err] = dev ? RequestConfigDev(key) : RequestConfig(key);
  if (err) throw Exception(err);
  const char* envValue = std::getenv("REDIS");
  std::string env = envValue ? envValue : "";
  std::string text = env.empty() ? value : env;
  Println("config rediscnf => ", EscapeControls(MaskRedisText(text)));
  Println("env rediscnf => ", EscapeControls(MaskRedisText(env)));
  return createRedisClient(text);
}

}  // namespace comm
