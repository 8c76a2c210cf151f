/*
 * Sends Redis commands either to one server or to the masters of a cluster, after asking the
 * configured address which of the two it is. Every public command path runs Detect first; in
 * cluster mode keyed commands go through Route, which groups them by slot owner and follows
 * redirects until they succeed or time runs out. Refresh rebuilds the slot table owners_, whose
 * pointers refer to clients kept in nodes_, and mu_ guards both. A failure sets stale_, so that a
 * later call refreshes the table before using it.
 */
#include "db/redis_cluster.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

namespace db {
namespace {

constexpr int kSlots = 16384;

// Answers TRYAGAIN, before the script touches anything, where the slot of
// its first key is being migrated away: there any key of the slot that is
// not found here may be on the other node. One line, so that the script's
// own line numbers move by one only.
constexpr const char* kGuard =
    "if #KEYS > 0 then local k = KEYS[1] local o = string.find(k, '{', 1, true) "
    "local c = o and string.find(k, '}', o + 1, true) local p = nil "
    "if c and c > o + 1 then p = k .. ':\\255guard' elseif not string.find(k, '}', 1, true) then p = '{' .. k .. '}' end "
    "if p then local r = redis.pcall('EXISTS', p) "
    "if type(r) == 'table' and r.err then return redis.error_reply('TRYAGAIN the slot is being migrated') end end end\n";

// toupper is undefined for negative values, hence the cast to unsigned char before the call.
std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsScript(const std::string& name) {
  return name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" || name == "FCALL" ||
         name == "FCALL_RO";
}

// The key a command is routed by; false: it has none.
bool KeyOf(const std::vector<std::string>& args, std::string& key) {
  // A command whose first argument is not a key belongs in this set; otherwise that argument would
  // be hashed and choose the node.
  static const std::set<std::string> kKeyless{"PING",   "INFO",   "SCRIPT",  "TIME", "CLUSTER", "DBSIZE",
                                              "FLUSHALL", "FLUSHDB", "ECHO", "CONFIG", "CLIENT",  "COMMAND",
                                              "KEYS",   "SCAN",   "RANDOMKEY", "WAIT", "LASTSAVE", "ASKING"};
  if (args.size() < 2) return false;
  const std::string name = Upper(args[0]);
  if (kKeyless.count(name)) return false;
  if (IsScript(name)) {
    // Scripts carry their key count in args[2]: EVAL body 1 k is routed by k, while a count of 0
    // makes the script keyless.
    if (args.size() < 4 || args[2].empty() || args[2] == "0") return false;
    key = args[3];
    return true;
  }
  key = args[1];
  return true;
}

bool Starts(const comm::Error& err, std::string_view word) { return err && err.Message().rfind(word, 0) == 0; }

// "MOVED <slot> <host:port>" / "ASK <slot> <host:port>"
bool Redirect(const comm::Error& err, int& slot, std::string& addr) {
  const std::string& m = err.Message();
  // In "MOVED 3999 host:6379" a is 5 and b is 10, which gives slot 3999 and address "host:6379".
  size_t a = m.find(' '), b = a == std::string::npos ? a : m.find(' ', a + 1);
  if (b == std::string::npos) return false;
  try {
    // stoi throws on text without digits and on overflow; either way the error is then not treated
    // as a redirect.
    slot = std::stoi(m.substr(a + 1, b - a - 1));
  } catch (const std::exception&) {
    return false;
  }
  addr = m.substr(b + 1);
  return slot >= 0 && slot < kSlots && !addr.empty();
}

// A failure of the connection, not an error reply of the server.
bool Broken(const comm::Error& err) { return Starts(err, "redis: ") || Starts(err, "dial tcp"); }

std::string RunIdOf(const comm::RedisReply& info) {
  const size_t at = info.str.find("run_id:");
  if (at == std::string::npos) return {};
  const size_t end = info.str.find_first_of("\r\n", at);
  // "run_id:" is 7 characters long: found at 100 with the line ending at 147, it leaves an id of
  // 40 characters.
  return info.str.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

comm::RedisClient::Options WithDB0(comm::RedisClient::Options o) {
  o.DB = 0;
  return o;
}

}  // namespace

// Only the text between the first brace pair is hashed, so P{L}:m and P{L}:lock share a slot and
// one script may use both. Empty braces do not count: a{}{b} is hashed whole.
int RedisCluster::Slot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  uint16_t crc = 0;  // CRC16-CCITT (XMODEM)
  for (unsigned char c : key) {
    crc ^= static_cast<uint16_t>(c << 8);
    // Shifts one bit out at a time and folds in the polynomial when that bit was set. The digits 1
    // to 9 give 0x31C3, which is slot 12739.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc % kSlots;
}

// Members are initialised in the order the class declares them, so opts_ must be declared before
// single_, or it would copy options already moved from.
RedisCluster::RedisCluster(comm::RedisClient::Options options) : opts_(options), single_(std::move(options)) {}

RedisCluster::~RedisCluster() = default;

// A failed probe leaves the mode Unknown, so the next call asks again; a settled mode costs no
// further request.
comm::Error RedisCluster::Detect() {
  if (mode_.load() != Mode::Unknown) return {};
  // Asked on database 0: a cluster node refuses any other.
  comm::RedisClient* probe = opts_.DB == 0 ? &single_ : NodeClient(opts_.Addr);
  auto [info, err] = probe->Command({"INFO", "cluster"});
  if (err) return err;
  if (info.str.find("cluster_enabled:1") == std::string::npos) {
    mode_ = Mode::Single;
    return {};
  }
  if (comm::Error e = Refresh()) return e;
  // Set only after Refresh has filled the table, so a thread that sees Cluster also finds the slot
  // owners.
  mode_ = Mode::Cluster;
  return {};
}

// Creates a node's client on first use and keeps it, so the raw pointers held in owners_ and in
// Route stay valid after the lock is released. Refresh calls this before it takes mu_ itself.
comm::RedisClient* RedisCluster::NodeClient(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto& c = nodes_[addr];
  if (!c) {
    comm::RedisClient::Options o = WithDB0(opts_);
    o.Addr = addr;
    c = std::make_unique<comm::RedisClient>(std::move(o));
  }
  return c.get();
}

comm::Error RedisCluster::Refresh() {
  // The masters known first, then the address given, then any other node.
  std::vector<comm::RedisClient*> ask = Masters();
  ask.push_back(NodeClient(opts_.Addr));
  {
    // The lock covers only the copying of pointers; the requests below run without it, so a slow
    // node does not block other threads' lookups.
    std::lock_guard lock(mu_);
    for (auto& [addr, c] : nodes_) ask.push_back(c.get());
  }
  const std::string seedHost = opts_.Addr.substr(0, opts_.Addr.rfind(':'));
  comm::Error last("redis: no cluster node answers");
  std::set<comm::RedisClient*> tried;
  for (comm::RedisClient* c : ask) {
    // The three sources overlap, and a node that has already failed is not asked twice.
    if (!tried.insert(c).second) continue;
    auto [slots, err] = c->Command({"CLUSTER", "SLOTS"});
    if (err) {
      last = err;
      continue;
    }
    std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> ranges;
    for (const auto& r : slots.elements) {
      // A row is first slot, last slot, then the master as host and port, then replicas; a row
      // without a full master entry is skipped.
      if (r.elements.size() < 3 || r.elements[2].elements.size() < 2) continue;
      const auto& master = r.elements[2].elements;
      std::string host = master[0].str;
      // A node that does not know its own host name reports none; the configured host then stands
      // in, with the port from the reply.
      if (host.empty() || host == "?") host = seedHost;
      ranges.push_back({{r.elements[0].integer, r.elements[1].integer}, host + ":" + std::to_string(master[1].integer)});
    }
    // Built aside and swapped in under the lock, so readers see the old table or the new one, not
    // a mixture. Slots outside all ranges stay null.
    std::vector<comm::RedisClient*> owners(kSlots, nullptr);
    for (const auto& [range, addr] : ranges) {
      comm::RedisClient* node = NodeClient(addr);
      for (int64_t s = std::max<int64_t>(range.first, 0); s <= std::min<int64_t>(range.second, kSlots - 1); ++s)
        owners[s] = node;
    }
    std::lock_guard lock(mu_);
    owners_ = std::move(owners);
    stale_ = false;
    return {};
  }
  return last;
}

// Null before the first Refresh and for a slot without a master. The slot is not range-checked;
// Slot() keeps it below kSlots.
comm::RedisClient* RedisCluster::Owner(int slot) {
  std::lock_guard lock(mu_);
  return owners_.empty() ? nullptr : owners_[slot];
}

// Lists each master once, ordered by the lowest slot it owns, so the order holds as long as the
// slot layout does.
std::vector<comm::RedisClient*> RedisCluster::Masters() {
  std::lock_guard lock(mu_);
  std::vector<comm::RedisClient*> out;
  for (comm::RedisClient* c : owners_)
    if (c && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

// The outer error means the whole batch failed, though some nodes may already have run their part,
// so repeating it can repeat writes. An error reply to one command stays in that command's own
// result, at the command's index.
comm::Result<std::vector<comm::Result<comm::RedisReply>>> RedisCluster::Route(
    const std::vector<std::vector<std::string>>& commands) {
  const auto deadline = Clock::now() + opts_.Timeout;
  // A failed refresh is ignored: the old table still serves, and MOVED replies correct it.
  if (stale_) (void)Refresh();
  const size_t n = commands.size();
  std::vector<comm::Result<comm::RedisReply>> out(n);
  std::vector<comm::RedisClient*> asked(n, nullptr);  // where ASK sent it
  std::vector<size_t> pending(n);
  for (size_t i = 0; i < n; ++i) pending[i] = i;
  auto pause = std::chrono::milliseconds(5);
  for (int round = 0;; ++round) {
    // Each node's commands in one round trip, in their order.
    std::map<comm::RedisClient*, std::vector<size_t>> groups;
    std::vector<comm::RedisClient*> masters;
    for (size_t i : pending) {
      comm::RedisClient* to = asked[i];
      std::string key;
      if (!to && KeyOf(commands[i], key)) {
        to = Owner(Slot(key));
        if (!to) {
          // The command joins no group but stays in pending, so the check after the round sees
          // CLUSTERDOWN, marks the table stale and does not retry.
          out[i] = {{}, comm::Error("CLUSTERDOWN no master is known for slot " + std::to_string(Slot(key)))};
          continue;
        }
      }
      if (!to) {
        if (masters.empty()) masters = Masters();
        to = masters.empty() ? nullptr : masters.front();
      }
      if (!to) return {{}, comm::Error("redis: no master is known for a slot")};
      // Order holds only within one node and one round: a redirected command may run after later
      // commands of the batch.
      groups[to].push_back(i);
    }
    for (auto& [node, idx] : groups) {
      std::vector<std::vector<std::string>> batch;
      std::vector<size_t> at;  // the reply of each command in batch
      for (size_t i : idx) {
        // ASKING covers just the next command, so each redirected one needs its own. With the
        // first of two commands redirected, batch holds three entries and at is {1, 2}, which
        // skips the reply to ASKING.
        if (asked[i]) batch.push_back({"ASKING"});
        at.push_back(batch.size());
        batch.push_back(commands[i]);
      }
      auto [replies, err] = node->Pipeline(batch);
      if (err) {
        stale_ = true;
        return {{}, err};
      }
      for (size_t k = 0; k < idx.size(); ++k) out[idx[k]] = std::move(replies[at[k]]);
    }
    std::vector<size_t> again;
    bool moved = false, wait = false;
    for (size_t i : pending) {
      const comm::Error& err = out[i].err;
      int slot = 0;
      std::string addr;
      if (Starts(err, "MOVED ") && Redirect(err, slot, addr)) {
        moved = true;
        // Dropping the ASK target makes the next round use the refreshed table.
        asked[i] = nullptr;
        again.push_back(i);
      } else if (Starts(err, "ASK ") && Redirect(err, slot, addr)) {
        // A script stays where its first key is until the slot has moved.
        if (IsScript(Upper(commands[i][0]))) {
          wait = true;
          asked[i] = nullptr;
        } else {
          asked[i] = NodeClient(addr);
        }
        again.push_back(i);
      } else if (Starts(err, "TRYAGAIN")) {
        // asked[i] is kept, so a command already sent on by ASK returns to that node, again with
        // ASKING.
        wait = true;
        again.push_back(i);
      } else if (Starts(err, "CLUSTERDOWN")) {
        stale_ = true;
      }
    }
    // When time or rounds run out, the last redirect or TRYAGAIN is handed back as the command's
    // own error.
    if (again.empty() || Clock::now() >= deadline || round >= 50) return {std::move(out), {}};
    if (moved) {
      if (comm::Error e = Refresh()) return {{}, e};
    }
    if (wait) {
      // Waits no longer than the time left; the pauses grow 5, 10, 20, 40 and then stay at 50 ms.
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    pending = std::move(again);
  }
}

comm::Result<std::vector<comm::Result<comm::RedisReply>>> RedisCluster::Pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  if (comm::Error err = Detect()) return {{}, err};
  if (mode_.load() == Mode::Single) return single_.Pipeline(commands);
  return Route(commands);
}

comm::Result<comm::RedisReply> RedisCluster::Command(const std::vector<std::string>& args) {
  if (args.empty()) return {{}, comm::Error("redis: empty command")};
  if (comm::Error err = Detect()) return {{}, err};
  if (mode_.load() == Mode::Single) return single_.Command(args);
  const std::string name = Upper(args[0]);
  if (name == "PING" || name == "SCRIPT" || name == "FLUSHALL" || name == "FLUSHDB") {
    std::vector<std::string> sent = args;
    // The guard changes the script's SHA, so EVALSHA must use the SHA returned here, not one
    // computed from the caller's text.
    if (name == "SCRIPT" && args.size() >= 3 && Upper(args[1]) == "LOAD") sent[2] = kGuard + args[2];
    if (stale_) (void)Refresh();
    std::vector<comm::RedisClient*> masters = Masters();
    if (masters.empty()) return {{}, comm::Error("redis: no master is known")};
    comm::Result<comm::RedisReply> first;
    for (size_t i = 0; i < masters.size(); ++i) {
      auto r = masters[i]->Command(sent);
      if (r.err) {
        if (Broken(r.err)) stale_ = true;
        // Stops at the first failure; masters earlier in the list have already run the command.
        return r;
      }
      if (i == 0) first = std::move(r);
    }
    return first;
  }
  auto [replies, err] = Route({args});
  if (err) return {{}, err};
  return std::move(replies[0]);
}

comm::Error RedisCluster::Ping() { return Command({"PING"}).err; }

// In a cluster the masters' ids are joined with commas in slot order, so the text changes when any
// master restarts or is replaced.
comm::Result<std::string> RedisCluster::RunId() {
  if (comm::Error err = Detect()) return {{}, err};
  if (mode_.load() == Mode::Single) {
    auto [info, err] = single_.Command({"INFO", "server"});
    if (err) return {{}, err};
    return {RunIdOf(info), {}};
  }
  if (stale_) (void)Refresh();
  std::string ids;
  for (comm::RedisClient* m : Masters()) {
    auto [info, err] = m->Command({"INFO", "server"});
    if (err) {
      stale_ = true;
      return {{}, err};
    }
    ids += (ids.empty() ? "" : ",") + RunIdOf(info);
  }
  if (ids.empty()) return {{}, comm::Error("redis: no master is known")};
  return {ids, {}};
}

comm::Result<bool> RedisCluster::Clustered() {
  // The false returned with an error means unknown, not a single server.
  if (comm::Error err = Detect()) return {false, err};
  return {mode_.load() == Mode::Cluster, {}};
}

}  // namespace db
