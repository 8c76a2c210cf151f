/*
 * Runs Redis commands over one hiredis connection that callers share by turns. Command and
 * Pipeline take the turn, connect if ctx_ is null, then send and copy each hiredis reply into a
 * Result that owns its data. The methods ending in Locked rely on the turn, not on gate_, which
 * guards only busy_. A transport failure frees ctx_, so the next call dials again.
 */
#include "comm/redis_client.h"

#include <sys/time.h>

namespace comm {

namespace {

// Copies by length, so strings may hold zero bytes, and recurses into arrays. A type without a
// case, nil among them, keeps the default Kind::Nil.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// Takes ownership of the reply and frees it, so the text is copied out first.
Result<RedisReply> FromReply(redisReply* reply) {
  Result<RedisReply> out;
  if (reply->type == REDIS_REPLY_ERROR) {
    out.err = Error(std::string(reply->str, reply->len));
  } else {
    out.value = Convert(reply);
  }
  freeReplyObject(reply);
  return out;
}

}  // namespace

RedisClient::~RedisClient() {
  if (ctx_) redisFree(ctx_);
}

Error RedisClient::connectLocked() {
  // The last colon splits host and port, so "[::1]:6380" gives port 6380 and, once the brackets
  // are stripped below, host "::1".
  size_t colon = opts_.Addr.rfind(':');
  std::string host = colon == std::string::npos ? opts_.Addr : opts_.Addr.substr(0, colon);
  int port = 6379;
  if (colon != std::string::npos) {
    try {
      port = std::stoi(opts_.Addr.substr(colon + 1));
    } catch (const std::exception&) {
      return Error("redis: invalid address " + opts_.Addr);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "localhost";

  const timeval timeout = ToTimeval(opts_.Timeout);
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, timeout);
  if (!c) return Error("redis: cannot allocate a connection");
  if (c->err) {
    Error err("dial tcp " + opts_.Addr + ": " + c->errstr);
    redisFree(c);
    return err;
  }
  redisSetTimeout(c, timeout);
  // Set before AUTH and SELECT because commandLocked sends through ctx_. If the server refuses
  // either, ctx_ stays set and takeTurnAndConnect frees it.
  ctx_ = c;
  if (!opts_.Password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!opts_.Username.empty()) auth.push_back(opts_.Username);
    auth.push_back(opts_.Password);
    if (auto [r, err] = commandLocked(auth); err) return err;
  }
  if (opts_.DB != 0) {
    if (auto [r, err] = commandLocked({"SELECT", std::to_string(opts_.DB)}); err) return err;
  }
  return {};
}

Result<RedisReply> RedisClient::commandLocked(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
  // A null reply means the connection itself failed; hiredis cannot reuse such a context.
  if (!reply) return {{}, dropLocked()};
  return FromReply(reply);
}

Error RedisClient::dropLocked() {
  // The text is copied before redisFree, since errstr lives inside the context.
  Error err(std::string("redis: ") + (ctx_->errstr[0] ? ctx_->errstr : "connection lost"));
  redisFree(ctx_);
  ctx_ = nullptr;
  return err;
}

RedisClient::Turn::~Turn() {
  // Null when the wait for the turn timed out: busy_ then belongs to another caller and must stay
  // set.
  if (!client) return;
  {
    std::lock_guard g(client->gate_);
    client->busy_ = false;
  }
  client->free_.notify_one();
}

Error RedisClient::takeTurnAndConnect(Turn& turn) {
  {
    std::unique_lock g(gate_);
    if (!free_.wait_for(g, opts_.Timeout, [this] { return !busy_; })) return Error("redis: connection busy");
    busy_ = true;
  }
  turn.client = this;
  if (ctx_) return {};
  if (Error err = connectLocked()) {
    // Already null if AUTH or SELECT broke the connection, as dropLocked freed it.
    if (ctx_) {
      redisFree(ctx_);
      ctx_ = nullptr;
    }
    return err;
  }
  return {};
}

Result<RedisReply> RedisClient::Command(const std::vector<std::string>& args) {
  if (args.empty()) return {{}, Error("redis: empty command")};
  Turn turn;
  if (Error err = takeTurnAndConnect(turn)) return {{}, err};
  return commandLocked(args);
}

Result<std::vector<Result<RedisReply>>> RedisClient::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  std::vector<Result<RedisReply>> out;
  if (commands.empty()) return {std::move(out), {}};
  Turn turn;
  if (Error err = takeTurnAndConnect(turn)) return {{}, err};
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& args : commands) {
    argv.clear();
    lens.clear();
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // This only copies the command into hiredis's output buffer, so argv and lens can be reused
    // for the next one.
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
      return {{}, dropLocked()};
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    void* reply = nullptr;
    // The first call sends the buffered commands; replies come back in command order. A failure
    // discards the replies gathered so far, though the server may have run their commands, and
    // drops the connection so that no late reply is taken for a later command's.
    if (redisGetReply(ctx_, &reply) != REDIS_OK || !reply) return {{}, dropLocked()};
    out.push_back(FromReply(static_cast<redisReply*>(reply)));
  }
  return {std::move(out), {}};
}

Error RedisClient::Ping() { return Command({"PING"}).err; }

}  // namespace comm
