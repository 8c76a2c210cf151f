/*
 * Sets up what the history tests run on and turns count-history answers into text that can be
 * compared. The fixtures report a failed setup to gtest and then throw, so a test never goes on
 * with half a fixture. The private Redis is driven through the exit codes of a shell script, and
 * its address and pid are read from files in a temporary directory. Answers are made by one read
 * of the window followed by a thinning for each step, while the waiting helpers poll until a
 * deadline.
 */
#include "tests/db/history_fixture.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "api/asset_history.h"
#include "comm/json.h"
#include "comm/nats_config_mongo.h"
#include "tests/support/mongo_cleanup.h"
#include "tests/support/servers.h"

HistoryMongo::HistoryMongo() : HistoryMongo(UniqueName("hist_lib")) {}

// The central database gets a fresh name even when the caller fixes the library's.
HistoryMongo::HistoryMongo(std::string lib) : central_(UniqueName("hist_central")), lib_(std::move(lib)) {
  auto [record, err] = comm::createMongo(MongoUriWithDb(StackMongoUri(), central_));
  if (err) {
    ADD_FAILURE() << err.Message();
    throw std::runtime_error(err.Message());
  }
  mongo_ = std::make_shared<db::MongoDB>(*record);
}

HistoryMongo::~HistoryMongo() {
  if (mongo_) DropMongoDatabases(*mongo_, {central_, lib_});
}

std::shared_ptr<db::Store> HistoryMongo::NewStore() const { return std::make_shared<db::Store>(mongo_, db::CountSettings{}); }

void HistoryMongo::InsertRaw(const bson_t* doc) const {
  auto lease = db::Collection(mongo_->Client, lib_, std::string(db::kSnapshotCollection)).Open();
  bson_error_t error;
  if (!mongoc_collection_insert_one(lease.Raw(), doc, nullptr, nullptr, &error)) ADD_FAILURE() << error.message;
}

db::HistorySettings TestSettings(const std::string& prefix) {
  db::HistorySettings s;
  s.KeyPrefix = prefix;
  // With the backfill waiting five leases, this makes it 5 x 300 = 1500 ms.
  s.LeaseMs = 300;
  s.TimeoutMs = 300;
  return s;
}

namespace {

int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  // system() returns a wait status, not an exit code; a command ended by a signal gives -1, which
  // callers comparing with 0 take as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string StackScript() { return SourceDir() + "/scripts/stack"; }

}  // namespace

PrivateRedis::PrivateRedis() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorl-hist-redis-XXXXXX";
  // mkdtemp fills in the X's in place, so the directory's name is known only after the call.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  if (Shell(StackScript() + " start " + dir_ + " redis >/dev/null") != 0) {
    ADD_FAILURE() << "scripts/stack start " << dir_ << " redis failed";
    throw std::runtime_error("no redis");
  }
  std::ifstream env(dir_ + "/env");
  std::string line;
  while (std::getline(env, line)) {
    // "export VORL_REDIS_ADDR=h:7000" loses 7 characters here and 16 below, leaving "h:7000"; a
    // line without "export " works too.
    if (line.rfind("export ", 0) == 0) line.erase(0, 7);
    if (line.rfind("VORL_REDIS_ADDR=", 0) == 0) addr_ = line.substr(16);
  }
  if (addr_.empty()) {
    ADD_FAILURE() << "no VORL_REDIS_ADDR in " << dir_ << "/env";
    throw std::runtime_error("no redis");
  }
}

PrivateRedis::~PrivateRedis() {
  // A process held by SIGSTOP does not act on a SIGTERM or a command until it is continued, so
  // this comes before the stop.
  Resume();
  Shell(StackScript() + " stop " + dir_ + " >/dev/null 2>&1");
  Shell("rm -rf '" + dir_ + "'");
}

int PrivateRedis::Pid() const {
  std::ifstream pids(dir_ + "/pids");
  std::string name;
  int pid = 0;
  while (pids >> name >> pid)
    if (name == "redis") return pid;
  return 0;
}

// A failed ASSERT_EQ returns from this method only; the calling test goes on.
void PrivateRedis::Restart() { ASSERT_EQ(Shell(StackScript() + " restart-redis " + dir_ + " >/dev/null"), 0); }
void PrivateRedis::Stop() { ASSERT_EQ(Shell(StackScript() + " stop-redis " + dir_ + " >/dev/null"), 0); }
void PrivateRedis::Start() { ASSERT_EQ(Shell(StackScript() + " start-redis " + dir_ + " >/dev/null"), 0); }
void PrivateRedis::Pause() {
  // Without a pid nothing is sent: kill with pid 0 would signal the test's own process group.
  if (int pid = Pid()) ::kill(pid, SIGSTOP);
}
void PrivateRedis::Resume() {
  if (int pid = Pid()) ::kill(pid, SIGCONT);
}

std::string PrivateRedis::Command(const std::vector<std::string>& args) const {
  auto [host, port] = SplitHostPort(addr_);
  // The two seconds limit the connect, not the wait for a reply.
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (!c || c->err) {
    if (c) redisFree(c);
    return "";
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  std::string out;
  if (r && (r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_STRING)) out.assign(r->str, r->len);
  if (r && r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
  // Elements that are not strings add neither text nor a newline.
  if (r && r->type == REDIS_REPLY_ARRAY)
    for (size_t i = 0; i < r->elements; ++i)
      if (r->element[i]->type == REDIS_REPLY_STRING) out.append(i ? "\n" : "").append(r->element[i]->str, r->element[i]->len);
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

std::vector<HistoryAnswer> AnswersOf(db::Store& store, const std::string& db, const model::Database& library,
                                     const comm::Time& start, const comm::Time& end, const std::vector<int64_t>& steps) {
  std::vector<HistoryAnswer> out(steps.size());
  api::HistoryWindow window;
  std::string_view source;
  if (comm::Error err = api::ReadHistoryWindow(store, nullptr, db, start, end, window, source)) {
    // A failed read puts the same error text in every answer and leaves its source empty.
    for (auto& a : out) a.json = "error: " + err.Message();
    return out;
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    api::HistoryWindow copy;
    // Thinning consumes the window it is given, so each step gets its own copy, with definitions
    // added again by id.
    for (const api::HistoryRow& r : window.Rows()) copy.Add(window.DefId(r.Def), r.Millis, r.Count);
    api::CountHistory answer = api::ThinCountHistory(std::move(copy), library, end, steps[i]);
    auto [json, err] = comm::ToJson(answer);
    out[i].json = err ? "unwritable: " + err.Message() : json;
    out[i].source = std::string(source);
  }
  return out;
}

HistoryAnswer AnswerOf(db::Store& store, const std::string& db, const model::Database& library,
                       const comm::Time& start, const comm::Time& end, int64_t step) {
  return AnswersOf(store, db, library, start, end, {step})[0];
}

bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asks once more after the deadline, so a condition met during the last sleep still counts, and
  // a zero limit still asks once.
  return ok();
}

bool WaitIndexed(db::HistoryIndex& index, const std::string& db, std::chrono::milliseconds limit) {
  const int64_t now = comm::Time::Now().UnixMillis();
  return WaitUntil([&] { return index.Read(db, now - 3600000, now + 3600000).Used; }, limit);
}
