// SIGTERM and SIGINT while HTTP requests and asset events are in flight:
// status 1 about one second later, every request the service took before
// the signal is answered (later connections are refused), and standard
// output holds only whole lines of the known kinds.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <regex>

#include "tests/e2e/fault/fault_fixture.h"
#include "tests/support/cores.h"

namespace {

using namespace std::chrono_literals;

// Whether `line` is one whole record literal of type `type`: its braces
// close exactly at its end, and every text in it is closed.
bool WholeLiteral(const std::string& line, const std::string& type) {
  if (!line.starts_with(type + "{")) return false;
  int depth = 0;
  bool in_text = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (in_text) {
      if (ch == '\\') ++i;
      else if (ch == '"') in_text = false;
    } else if (ch == '"') {
      in_text = true;
    } else if (ch == '{') {
      ++depth;
    } else if (ch == '}' && --depth == 0) {
      return i + 1 == line.size();
    }
  }
  return false;
}

// The first line of the output that is not one the service prints, with the
// reason; empty when every line is whole and known. (The dumps can be far
// longer than std::regex copes with, so they are checked by hand.)
std::string FirstBadLine(const std::string& out) {
  if (!out.empty() && out.back() != '\n') return "the output ends inside a line";
  static const std::regex kStartUp(
      R"((Env NATS=> .*|conning to nats ====>  \S+|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d nats bus Connected: \S+|)"
      R"((config|env) mongodns =>  \S+|mongo-format database =>  \S+|config rediscnf =>  \S+|env rediscnf =>  \S*|)"
      R"(redis-format addr =>  \S+))");
  static const std::regex kGroupLog(R"( *[0-9a-f.:]+=> /\S*)");
  static const std::regex kRequestLog(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| \d{3} \| +[0-9.]+(us|ms|s) \| +[0-9a-f.:]+ \| [A-Z]+ +/\S*)");
  static const std::regex kId(R"("[0-9a-f]{24}"|"")");
  auto short_line = [](const std::regex& re) {
    return [&re](const std::string& line) { return line.size() < 1000 && std::regex_match(line, re); };
  };
  auto literal = [](const char* type) { return [type](const std::string& line) { return WholeLiteral(line, type); }; };
  // Lines that open a block, with the form of the line that must follow.
  const std::pair<const char*, std::function<bool(const std::string&)>> kBlocks[] = {
      {"action database data =>", literal("model.Database")},
      {"action add id =>", short_line(kId)},
      {"action add data =>", literal("model.AssetCount")},
  };
  std::vector<std::string> lines = SplitLines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    bool known = line == "----------------------------------" || short_line(kStartUp)(line) ||
                 short_line(kGroupLog)(line) || short_line(kRequestLog)(line);
    for (const auto& [opener, next] : kBlocks) {
      if (line != opener) continue;
      if (i + 1 >= lines.size() || !next(lines[i + 1])) {
        return "line " + std::to_string(i + 2) + " after \"" + opener + "\": " +
               (i + 1 < lines.size() ? lines[i + 1].substr(0, 300) : "(none)");
      }
      known = true;
      ++i;
    }
    if (!known) return "line " + std::to_string(i + 1) + ": " + line.substr(0, 300);
  }
  return "";
}

struct SignalCase {
  const char* name;
  int sig;
  int definitions;  // of the library, which sets the size of each dump
  std::chrono::microseconds read_delay;
  // Every request that reached the service is answered: output that is
  // read keeps no printing handler waiting.
  bool answers_what_it_took;
};

// HTTP requests on both endpoints from at least six clients (one per usable
// core beyond that), a client of the diagnostic route, which needs no
// database (so that its answers do not wait on a busy MongoDB), and asset
// events every 5 ms, until stopped.
class Load {
 public:
  Load(const PrivateStack& stack, const ServiceProcess& service, const Library& lib,
       const std::vector<std::string>& defs) {
    const int clients = std::max(6, UsableCores());
    for (int t = 0; t < clients; ++t) {
      threads_.Start([this, t, port = service.Port(), types_target = TypesTarget(service.Name(), lib.id),
                      info_target = InfoTarget(service.Name()), body = InfoBody(lib.id)] {
        for (int i = 0; !threads_.Stopping().load(); ++i) {
          HttpReply reply = (i + t) % 2 == 0 ? HttpGet(port, types_target, "", 5s) : HttpGet(port, info_target, body, 5s);
          CountAnswer(reply);
          if (reply.status == 0) std::this_thread::sleep_for(10ms);
        }
      });
    }
    threads_.Start([this, port = service.Port(), target = "/" + service.Name() + "/test/print"] {
      while (!threads_.Stopping().load()) {
        HttpReply reply = HttpGet(port, target, "", 5s);
        CountAnswer(reply);
        if (reply.status == 0) std::this_thread::sleep_for(10ms);
      }
    });
    threads_.Start([this, url = stack.NatsUrl(), defs, id = lib.id] {
      EventPublisher publisher(url);
      for (int i = 0; !threads_.Stopping().load(); ++i) {
        publisher.Publish(i % 2 ? "asset.added" : "asset.removed", defs[i % defs.size()], id);
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  // From `t` on, counts the requests that connected and got no answer.
  void CountCutAfter(Clock::time_point t) { since_.store(t.time_since_epoch().count()); }
  int Cut() const { return cut_since_.load(); }
  void Stop() { threads_.StopAndJoin(); }

 private:
  void CountAnswer(const HttpReply& reply) {
    auto since = since_.load();
    if (reply.status == 0 && reply.error != "connect failed" && since != 0 &&
        Clock::now().time_since_epoch().count() > since) {
      cut_since_.fetch_add(1);
    }
  }

  std::atomic<Clock::time_point::rep> since_{0};
  std::atomic<int> cut_since_{0};
  ThreadGroup threads_;  // last: joined before the counters go
};

TEST(Signals, ExitOneSecondLaterWithWholeLinesUnderLoad) {
  const SignalCase cases[] = {
      {"SIGTERM", SIGTERM, 1, 0us, true},
      {"SIGINT", SIGINT, 1, 0us, true},
      // Dumps larger than a pipe holds, read by a slow consumer: the exit
      // lands while lines are being written.
      {"SIGTERM, large dumps, slow reader", SIGTERM, 600, 20ms, false},
      // Standard output that nobody reads any more: every print blocks, the
      // exit must not wait for it.
      {"SIGTERM, stalled reader", SIGTERM, 1, 10s, false},
  };
  PrivateStack stack;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string default_db = UniqueName("fault_signal");
    std::vector<std::string> defs;
    for (int i = 0; i < c.definitions; ++i) defs.push_back("def" + std::to_string(i));
    Library lib = SeedLibrary(stack, default_db, defs, "items", 2);
    ServiceProcess service(stack, {.db_name = default_db, .stdout_read_delay = c.read_delay});

    Load load(stack, service, lib, defs);
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(SnapshotDefIds(stack, lib).empty()) << "no event was handled before the signal";
    auto t0 = Clock::now();
    load.CountCutAfter(t0);
    service.Signal(c.sig);
    std::optional<int> status = service.Wait(15s);
    auto took = Clock::now() - t0;
    load.Stop();

    ASSERT_TRUE(status) << "still running 15 s after the signal";
    EXPECT_EQ(*status, 1);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (c.answers_what_it_took) {
      EXPECT_EQ(load.Cut(), 0) << "requests were cut by the exit";
    }
    std::string out = service.Out().Text();
    EXPECT_EQ(FirstBadLine(out), "") << out.size() << " bytes of output";
    // A slow reader makes the network threads drop lines rather than wait;
    // the service says so on standard error.
    std::string errors;
    for (const auto& line : SplitLines(UnexpectedErrors(service.Err().Text())))
      if (c.read_delay == 0us || !std::regex_match(line, std::regex("[0-9]+ lines dropped"))) errors += line + "\n";
    EXPECT_EQ(errors, "");
  }
}

}  // namespace
