/*
 * Runs the service as a child process next to a configer child, records its output with arrival
 * times, and gives tests the means to publish events, seed and read MongoDB and sample a process.
 * ServiceProcess writes both configuration files, starts the configer, then the service, and
 * returns once the service's port takes connections. A reader thread for each output pipe fills a
 * StreamLog, which tests may search or wait on meanwhile. Wait is where the exit status is
 * collected and the readers are joined; Running and Stop both go through it.
 */
#include "tests/e2e/fault/fault_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/comm/nats_fixture.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

// Waits for pid up to `timeout`; the status as ServiceProcess::Wait gives it.
std::optional<int> Reap(pid_t pid, std::chrono::milliseconds timeout) {
  // The deadline is checked only after a poll, so a zero timeout still looks once; Running depends
  // on that.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An exit code of 3 comes back as 3, death by SIGKILL (9) as 128 + 9 = 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // No such child to wait for, for instance because it was already reaped: -1 is still a value,
    // so callers take the process as ended.
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Reads fd into log, pausing `delay` after each read until `done` is set.
std::thread Reader(int fd, StreamLog& log, std::chrono::microseconds delay, const std::atomic<bool>& done) {
  // The thread owns fd and closes it. It holds log and done by reference, so both must live until
  // it is joined.
  return std::thread([fd, &log, delay, &done] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      log.Append(buf, static_cast<size_t>(n));
      // The pause is cut into slices of at most 10 ms so that it ends soon after done is set; what
      // is left in the pipe is then read without delay.
      for (auto until = Clock::now() + delay; !done.load() && Clock::now() < until;) {
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 10ms));
      }
    }
    ::close(fd);
  });
}

// The caller owns the client and must destroy it.
mongoc_client_t* MongoClientFor(const PrivateStack& stack) {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
  mongoc_client_t* client = mongoc_client_new(stack.MongoUri().c_str());
  if (!client) throw std::runtime_error("bad MongoDB URI " + stack.MongoUri());
  return client;
}

}  // namespace

// ---- StreamLog ------------------------------------------------------------

void StreamLog::Append(const char* data, size_t n) {
  {
    std::lock_guard lock(mu_);
    text_.append(data, n);
    // Each chunk is kept as the text length after it and its arrival time: appends of 5 and 3
    // bytes give ends 5 and 8.
    chunks_.emplace_back(text_.size(), Clock::now());
  }
  cv_.notify_all();
}

std::string StreamLog::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

size_t StreamLog::Count(const std::string& needle) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, since the
  // search advances by its length.
  for (size_t pos = text_.find(needle); pos != std::string::npos; pos = text_.find(needle, pos + needle.size())) ++n;
  return n;
}

// Gives the arrival time of the match numbered `times`, or nullopt on timeout. Matches count from
// the start of the output, so a caller waiting for a new one adds the count it saw before.
std::optional<Clock::time_point> StreamLog::WaitFor(const std::string& needle, std::chrono::milliseconds timeout,
                                                    size_t times) const {
  std::unique_lock lock(mu_);
  std::optional<Clock::time_point> seen;
  cv_.wait_for(lock, timeout, [&] {
    size_t pos = std::string::npos, found = 0;
    for (size_t at = text_.find(needle); at != std::string::npos && found < times; at = text_.find(needle, at + 1)) {
      pos = at;
      ++found;
    }
    if (found < times) return false;
    for (const auto& [end, when] : chunks_) {
      // The first chunk ending past the match's first byte holds that byte. With ends 5 and 8, a
      // match at 5 belongs to the second. A needle split over two reads gets the time of the
      // earlier one.
      if (end > pos) {
        seen = when;
        break;
      }
    }
    return true;
  });
  return seen;
}

// ---- ServiceProcess -------------------------------------------------------

ServiceProcess::ServiceProcess(const PrivateStack& stack, ServiceOptions options)
    : port_(options.port > 0 ? options.port : FreePort()) {
  const std::string nats_url = options.nats_url.empty() ? stack.NatsUrl() : options.nats_url;
  WriteFile(dir_ / "configer.yaml", "tree-mongo: \"" + stack.MongoUri() + options.db_name + "?" +
                                        options.mongo_query + "\"\nredis: \"" + stack.RedisAddr() + "#0\"\n");
  // nats_settings continues the Nats mapping, so its lines need a two-space indent and a closing
  // newline; extra_yaml follows and can open top-level keys.
  WriteFile(dir_ / "app.yaml", "Name: " + name_ + "\nPort: " + std::to_string(port_) +
                                   "\nJwt:\n  Key: fault-test-key\nLog:\n  FileName: " + (dir_ / "vorl.log") +
                                   "\nNats:\n  Url: " + nats_url +
                                   "\n  MaxReconnect: -1\n  ReconnDelaySecond: 1\n" + options.nats_settings +
                                   options.extra_yaml);
  std::filesystem::create_directories(dir_.Path() / "static");

  int log = ::open((dir_ / "configer.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  configer_ = SpawnChild({VORL_CONFIGER, nats_url, dir_ / "configer.yaml"}, dir_.Path().string(), ChildEnv(), log,
                         log);
  ::close(log);
  // The responder's subscription is in place once it has printed its connection.
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    // If the line does not appear within 10 s the start goes on regardless; should the service
    // then fail to listen, the message below includes the configer's log.
    if (ReadFile(dir_ / "configer.log").find("nats bus Connected") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);

  int out[2], err[2];
  // Close-on-exec is set atomically because tests start instances from several threads at once. A
  // write end inherited by another child would keep the reader from seeing end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = SpawnChild({VORL_BIN, "-conf", dir_ / "app.yaml"}, dir_.Path().string(), ChildEnv(), out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // Only stdout is slowed. A service printing faster than the delayed reader drains fills the pipe
  // and blocks in its writes.
  out_reader_ = Reader(out[0], out_, options.stdout_read_delay, exited_);
  err_reader_ = Reader(err[0], err_, {}, exited_);

  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    // A service that has already exited ends the wait at once instead of using up the 30 s.
    if (!Running()) break;
    if (TcpReachable("127.0.0.1", port_, 200)) return;
    std::this_thread::sleep_for(50ms);
  }
  std::string msg = "the service did not listen on port " + std::to_string(port_) + "\nstdout:\n" + out_.Text() +
                    "\nstderr:\n" + err_.Text() + "\nconfiger:\n" + ReadFile(dir_ / "configer.log");
  ADD_FAILURE() << msg;
  // The destructor does not run when the constructor throws, so the children and reader threads
  // have to be ended here.
  Stop();
  throw std::runtime_error("service start failed");
}

ServiceProcess::~ServiceProcess() { Stop(); }

// May run twice: a collected status, joined threads and configer_ at -1 make the later call do
// nothing. The configer goes last, after the service has ended.
void ServiceProcess::Stop() {
  if (pid_ > 0 && Running()) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (configer_ > 0) {
    ::kill(configer_, SIGTERM);
    if (!Reap(configer_, 5s)) {
      ::kill(configer_, SIGKILL);
      Reap(configer_, 5s);
    }
    configer_ = -1;
  }
}

// For use before Wait or Running has seen the exit; once reaped, the pid may be given to another
// process.
void ServiceProcess::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  // The status is kept because a child can be reaped only once; a second waitpid would fail and
  // turn the real status into -1.
  if (!status_) status_ = Reap(pid_, timeout);
  if (status_) {
    // Set before the joins, so that a slowed reader stops pausing. Once a status is returned, both
    // logs hold all the output that was read up to end of file.
    exited_.store(true);
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  return status_;
}

// Not a mere query: the call that first sees the exit also reaps the child and joins the readers.
bool ServiceProcess::Running() { return !Wait(0ms).has_value(); }

// ---- service endpoints ----------------------------------------------------

std::string TypesTarget(const std::string& name, const std::string& db_id) {
  return "/" + name + "/asset/info/types/" + db_id;
}

std::string InfoTarget(const std::string& name) { return "/" + name + "/asset/info"; }

std::string InfoBody(const std::string& db_id) {
  // db_id is inserted unescaped, so it must hold no quotes or backslashes.
  return R"({"dbId":")" + db_id + R"(","step":1,"startTime":"2000-01-01 00:00:00","endTime":"2100-01-01 00:00:00"})";
}

int64_t EnvelopeErrorNo(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return -1;
  const auto* no = v.as_object().if_contains("errorNo");
  // -1 stands for a body that is not a JSON object and for an errorNo that is absent or not an
  // integer: {"errorNo":"0"} gives -1, {"errorNo":0} gives 0.
  return no && no->is_int64() ? no->as_int64() : -1;
}

// ---- EventPublisher -------------------------------------------------------

EventPublisher::EventPublisher(const std::string& url) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  // Reconnects without limit, so the publisher outlasts a stopped server.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
  // The callback gets this object's address and runs on a thread of the NATS library, hence the
  // lock around reconnected_.
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &EventPublisher::OnReconnected, this);
  if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) throw std::runtime_error(std::string("publisher connect: ") + natsStatus_GetText(s));
}

EventPublisher::~EventPublisher() {
  natsConnection_Close(nc_);
  natsConnection_Destroy(nc_);
}

void EventPublisher::OnReconnected(natsConnection*, void* self) {
  auto* p = static_cast<EventPublisher*>(self);
  std::lock_guard lock(p->mu_);
  p->reconnected_ = Clock::now();
}

natsStatus EventPublisher::Publish(const std::string& subject, const std::string& def_id, const std::string& db_id) {
  std::string data = R"({"DefId":")" + def_id + R"(","DbId":")" + db_id + R"(","Api":"fault"})";
  // NATS_OK means the client took the message, perhaps only into its buffer; Flush waits for the
  // server's reply.
  return natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
}

natsStatus EventPublisher::Flush(std::chrono::milliseconds timeout) {
  return natsConnection_FlushTimeout(nc_, timeout.count());
}

std::optional<Clock::time_point> EventPublisher::LastReconnect() const {
  std::lock_guard lock(mu_);
  return reconnected_;
}

// ---- MongoDB --------------------------------------------------------------

Library SeedLibrary(const PrivateStack& stack, const std::string& default_db, const std::vector<std::string>& def_ids,
                    const std::string& collection, int items) {
  Library lib{"", UniqueName("fault_lib")};
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  // 24 hex digits and the terminating null.
  char hex[25];
  bson_oid_to_string(&oid, hex);
  lib.id = hex;

  bson_t doc, assets;
  bson_init(&doc);
  BSON_APPEND_OID(&doc, "_id", &oid);
  BSON_APPEND_UTF8(&doc, "name", lib.name.c_str());
  BSON_APPEND_UTF8(&doc, "label", "fault library");
  BSON_APPEND_ARRAY_BEGIN(&doc, "assets", &assets);
  for (size_t i = 0; i < def_ids.size(); ++i) {
    bson_t def;
    // BSON arrays are documents keyed "0", "1" and so on, in order.
    std::string key = std::to_string(i);
    BSON_APPEND_DOCUMENT_BEGIN(&assets, key.c_str(), &def);
    BSON_APPEND_UTF8(&def, "id", def_ids[i].c_str());
    BSON_APPEND_UTF8(&def, "label", def_ids[i].c_str());
    BSON_APPEND_INT32(&def, "type", 10);
    BSON_APPEND_UTF8(&def, "collection", collection.c_str());
    bson_append_document_end(&assets, &def);
  }
  bson_append_array_end(&doc, &assets);

  mongoc_client_t* client = MongoClientFor(stack);
  bson_error_t error;
  mongoc_collection_t* central = mongoc_client_get_collection(client, default_db.c_str(), "database");
  bool ok = mongoc_collection_insert_one(central, &doc, nullptr, nullptr, &error);
  mongoc_collection_destroy(central);
  bson_destroy(&doc);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, lib.name.c_str(), collection.c_str());
  // The first failed insert stops the loop, so error still describes it when it is thrown after
  // the cleanup.
  for (int i = 0; ok && i < items; ++i) {
    bson_t* item = BCON_NEW("n", BCON_INT32(i));
    ok = mongoc_collection_insert_one(coll, item, nullptr, nullptr, &error);
    bson_destroy(item);
  }
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  if (!ok) throw std::runtime_error(std::string("seeding the library: ") + error.message);
  return lib;
}

std::vector<std::string> SnapshotDefIds(const PrivateStack& stack, const Library& lib) {
  mongoc_client_t* client = MongoClientFor(stack);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, lib.name.c_str(), "assetcount");
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  std::vector<std::string> ids;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    // A document without a string defId adds an empty entry, so the result's size equals the
    // number of snapshots, duplicates included.
    ids.push_back(bson_iter_init_find(&it, doc, "defId") && BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr)
                                                                                       : "");
  }
  bson_error_t error;
  // The cursor loop ends the same way on failure as at the end of the data; without this check a
  // partial list would pass as complete.
  bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  if (failed) throw std::runtime_error(std::string("reading assetcount: ") + error.message);
  return ids;
}

// ---- /proc ----------------------------------------------------------------

ProcReading ReadProc(pid_t pid) {
  ProcReading r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The offset skips the label and atoi the blanks after it. If the process is gone nothing
    // matches and the fields keep their initial values.
    if (line.starts_with("Threads:")) r.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) r.rss_kib = std::atoll(line.c_str() + 6);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++r.fds;
    }
    ::closedir(d);
  }
  return r;
}

std::string UnexpectedErrors(const std::string& err) {
  std::string rest;
  for (const auto& line : SplitLines(err)) {
    // Drops mongoc's notice about its counters and keeps every other line, so an empty result
    // means nothing else was printed.
    if (line.find("mongoc: Falling back to malloc for counters.") == std::string::npos) rest += line + "\n";
  }
  return rest;
}
