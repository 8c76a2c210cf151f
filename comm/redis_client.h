#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "comm/error.h"

namespace comm {

// One Redis reply; error replies come back as an Error instead.
struct RedisReply {
  enum class Kind { Nil, Status, String, Integer, Array };
  Kind kind = Kind::Nil;
  std::string str;
  int64_t integer = 0;
  std::vector<RedisReply> elements;
};

// A Redis client that opens its connection on the first command (and again
// after a broken one). Safe for concurrent use: commands run one at a time.
class RedisClient {
 public:
  struct Options {
    std::string Addr;  // host:port
    int64_t DB = 0;
    std::string Username;
    std::string Password;
    // Bounds the dial, each read and write, and the wait for the connection
    // while another caller holds it.
    std::chrono::milliseconds Timeout{5000};
  };

  explicit RedisClient(Options options) : opts_(std::move(options)) {}
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const std::string& Addr() const { return opts_.Addr; }
  int64_t DB() const { return opts_.DB; }
  const std::string& Username() const { return opts_.Username; }
  const std::string& Password() const { return opts_.Password; }

  Result<RedisReply> Command(const std::vector<std::string>& args);
  // Sends every command, then reads every reply: one round trip. A broken
  // connection or time-out fails the whole call; an error reply fails
  // only its own command.
  Result<std::vector<Result<RedisReply>>> Pipeline(const std::vector<std::vector<std::string>>& commands);
  Error Ping();

 private:
  Error connectLocked();
  Result<RedisReply> commandLocked(const std::vector<std::string>& args);
  // The connection is one caller's at a time: a turn, waited for at most
  // the time-out. The turn ends when the returned guard goes.
  struct Turn {
    RedisClient* client = nullptr;
    ~Turn();
  };
  Error takeTurnAndConnect(Turn& turn);
  Error dropLocked();

  Options opts_;
  std::mutex gate_;
  std::condition_variable free_;
  bool busy_ = false;
  redisContext* ctx_ = nullptr;
};

}  // namespace comm
