// Helpers for tests that talk to the local stack of scripts/stack.
//
// scripts/test starts one stack for the whole CTest run and exports its
// addresses (VORL_NATS_URL, VORL_MONGO_URI, VORL_REDIS_ADDR, VORL_STACK_DIR,
// ...). Tests run in parallel against it, so each test names its own NATS
// subjects and databases with UniqueName(). A test that stops or restarts a
// server must not do that to the shared stack (the other tests use it at the
// same time): it starts a PrivateStack of its own instead.
#pragma once

#include <map>
#include <string>
#include <vector>
#include <utility>

// The value of the environment variable `name`. When it is unset or empty
// the current test fails (ADD_FAILURE) with a message telling how to get a
// stack, and a std::runtime_error is thrown, so the test body stops there.
std::string RequireEnv(const char* name);

std::string StackNatsUrl();    // VORL_NATS_URL, nats://127.0.0.1:P
int StackNatsPort();           // VORL_NATS_PORT
std::string StackMongoUri();   // VORL_MONGO_URI, mongodb://127.0.0.1:P/
int StackMongoPort();          // VORL_MONGO_PORT
std::string StackRedisAddr();  // VORL_REDIS_ADDR, 127.0.0.1:P
int StackRedisPort();          // VORL_REDIS_PORT
std::string StackDir();        // VORL_STACK_DIR

// A MongoDB connection string for database `db` on the MongoDB at `base`
// (a URI ending in "/", such as StackMongoUri()), in the form the service's
// configuration answers use: mongodb://127.0.0.1:P/db?connectTimeoutMS=3000
std::string MongoUriWithDb(const std::string& base, const std::string& db);

// The repository's root (compiled in as VORL_SOURCE_DIR).
std::string SourceDir();

// Runs `scripts/stack <verb> <dir>` and returns its exit status (-1 when it
// could not be run). Verbs: restart-nats, stop-mongo, start-mongo, ... The
// first form uses $VORL_STACK_DIR; see PrivateStack before using it.
int RunStackCommand(const std::string& verb);
int RunStackCommand(const std::string& verb, const std::string& dir, const std::vector<std::string>& extra = {});

// A name unique across processes and calls: the prefix (characters other
// than letters, digits and '_' turned into '_', cut to 24), the pid, a
// per-process counter and the time, joined by '_'. Usable as a NATS subject
// token and as a MongoDB database or collection name (at most 63 chars).
std::string UniqueName(const std::string& prefix);

// Whether a TCP connection to host:port is accepted within timeout_ms.
bool TcpReachable(const std::string& host, int port, int timeout_ms = 1000);

// "host:port" -> {host, port}; the port is 0 when missing or not a number.
std::pair<std::string, int> SplitHostPort(const std::string& addr);

// A stack of its own for one test or test suite, in a fresh directory under
// $TMPDIR (or /tmp): started by the constructor, stopped (and its directory
// removed) by the destructor. The constructor fails the current test and
// throws std::runtime_error when the stack does not start.
class PrivateStack {
 public:
  PrivateStack();
  ~PrivateStack();
  PrivateStack(const PrivateStack&) = delete;
  PrivateStack& operator=(const PrivateStack&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string NatsUrl() const { return Var("VORL_NATS_URL"); }
  int NatsPort() const;
  std::string MongoUri() const { return Var("VORL_MONGO_URI"); }
  int MongoPort() const;
  std::string RedisAddr() const { return Var("VORL_REDIS_ADDR"); }
  int RedisPort() const;

  // scripts/stack <verb> Dir(), e.g. Run("restart-nats"); returns the status.
  int Run(const std::string& verb) const;
  // A variable of the stack's env file ("" when absent).
  std::string Var(const std::string& name) const;

 private:
  std::string dir_;
  std::map<std::string, std::string> vars_;
};
