// The built service with its history index: events taken off NATS are
// stored and appended, and once the library is indexed its history comes
// from the index with the same answer the store gives.
// Every writer of a library's snapshots is seen: services in one queue
// group whose History settings differ, as during a rolling change of them,
// never answer other than the record.

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <nats/nats.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/api/service_fixture.h"
#include "tests/comm/nats_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string kDef = "62aa00000000000000000001";

// The value of a metric series in the exposition ("" when absent).
std::string MetricValue(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  at += series.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

std::string Types(const HttpReply& reply) {
  boost::json::object env = Envelope(reply);
  if (!env["result"].is_object()) return "no result: " + boost::json::serialize(env);
  return boost::json::serialize(env["result"].as_object()["types"]);
}

template <class F>
bool Eventually(F ok, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

TEST(HistoryIndexService, EventsAreIndexedAndAnsweredFromTheIndex) {
  const std::string prefix = UniqueName("hsvc") + ":";
  VorlService svc({.extra_yaml = "History:\n  KeyPrefix: \"" + prefix + "\"\n  LeaseSeconds: 1\n"});
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition(kDef, "def one", 10, "c1")}};
  const std::string id = svc.Mongo().AddLibrary(library);
  const auto start = comm::Time::Now().Add(-comm::Duration(3600LL * 1000000000));
  const auto end = comm::Time::Now().Add(comm::Duration(3600LL * 1000000000));
  const std::string body = HistoryBody(id, -1, start.FormatDateTime(), end.FormatDateTime());

  // The first request is answered from MongoDB and asks for the backfill.
  const std::string before = Types(svc.Get("/stat/asset/info", body));
  EXPECT_EQ(before, "[]");
  ASSERT_TRUE(svc.Proc().WaitForOut("history index backfill of \"" + library.Name + "\" done", 30s))
      << svc.Proc().Out();

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, svc.NatsUrl().c_str()), NATS_OK);
  const std::string event = R"({"DefId":")" + kDef + R"(","DbId":")" + id + R"(","Api":"test"})";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(natsConnection_PublishString(nc, "asset.added", event.c_str()), NATS_OK);
  natsConnection_Flush(nc);
  natsConnection_Destroy(nc);

  std::string types;
  ASSERT_TRUE(Eventually([&] {
    types = Types(svc.Get("/stat/asset/info", body));
    size_t n = 0;
    for (size_t at = types.find("\"defId\""); at != std::string::npos; at = types.find("\"defId\"", at + 1)) ++n;
    return n == 1 + 3;  // three points and the series' own key
  }, 20s)) << types;
  const std::string metrics = svc.Get("/metrics").body;
  EXPECT_NE(MetricValue(metrics, "vorl_history_requests_total{source=\"index\"}"), "") << metrics;
  EXPECT_EQ(MetricValue(metrics, "vorl_history_requests_total{source=\"store\"}"), "1");
  EXPECT_EQ(MetricValue(metrics, "vorl_history_index_appends_failed_total"), "0");
  // The one answer from MongoDB, the first, found no mark.
  EXPECT_EQ(MetricValue(metrics, "vorl_history_index_fallbacks_total{reason=\"no_mark\"}"), "1") << metrics;
  EXPECT_EQ(MetricValue(metrics, "vorl_history_index_fallbacks_total{reason=\"corrupt\"}"), "0");
  EXPECT_EQ(MetricValue(metrics, "vorl_history_index_repairs_total"), "0");
}

// The count in force at a window's start, asked with inForce=1, is the same
// answer from the index as from the record, and is read from the index once
// the library is indexed.
TEST(HistoryIndexService, InForceFromTheIndexAsFromTheRecord) {
  const std::string prefix = UniqueName("hinf") + ":";
  VorlService svc({.extra_yaml = "History:\n  KeyPrefix: \"" + prefix + "\"\n  LeaseSeconds: 1\n"});
  const std::string other = "62aa00000000000000000002";
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition(kDef, "def one", 10, "c1"), Definition(other, "def two", 20, "c2")}};
  const std::string id = svc.Mongo().AddLibrary(library);
  const int64_t start = comm::Time::FromCivil(2022, 10, 20, 10, 0, 0, 0).UnixSeconds();
  std::vector<model::AssetCount> stored;
  for (auto [def, ago, count] : {std::tuple{kDef, 90 * 86400, 1}, {kDef, 30 * 86400, 2}, {other, 7200, 3}, {other, 60, 4}}) {
    model::AssetCount a;
    a.DefId = def;
    a.Count = count;
    a.CreateTime = comm::Time::FromUnix(start - ago);
    stored.push_back(a);
  }
  svc.Mongo().AddSnapshots(library.Name, stored);
  const std::string path = "/stat/asset/info?dbId=" + id +
                           "&step=60&startTime=2022-10-20%2010:00:00&endTime=2022-10-20%2011:00:00&inForce=1";
  auto inForce = [&] {
    boost::json::object env = Envelope(svc.Get(path));
    return env["result"].is_object() ? boost::json::serialize(env["result"].as_object()["inForce"]) : boost::json::serialize(env);
  };
  const std::string fromRecord = inForce();
  EXPECT_EQ(fromRecord, R"([{"defId":")" + kDef + R"(","defName":"def one","defType":10,"count":2,"createTime":"2022-09-20T10:00:00Z"},)" +
                            R"({"defId":")" + other + R"(","defName":"def two","defType":20,"count":4,"createTime":"2022-10-20T09:59:00Z"}])");
  ASSERT_TRUE(svc.Proc().WaitForOut("history index backfill of \"" + library.Name + "\" done", 30s)) << svc.Proc().Out();
  // A snapshot written into the record behind the service's back: the
  // record would now answer 99 for the first definition, the index still 2.
  model::AssetCount behind;
  behind.DefId = kDef;
  behind.Count = 99;
  behind.CreateTime = comm::Time::FromUnix(start - 86400);
  svc.Mongo().AddSnapshots(library.Name, {behind});
  EXPECT_EQ(inForce(), fromRecord);
}

const std::string kWriterDef = "62aa00000000000000000002";

// A metric series' value as a number (0 when absent).
long MetricNumber(const std::string& text, const std::string& series) {
  const std::string v = MetricValue(text, series);
  return v.empty() ? 0 : std::stol(v);
}

long IndexAnswers(const VorlService& svc) {
  return MetricNumber(svc.Get("/metrics").body, "vorl_history_requests_total{source=\"index\"}");
}

int64_t StoredSnapshots(VorlService& svc, const std::string& db) {
  auto lease = db::Collection(svc.Mongo().Handle()->Client, db, "assetcount").Open();
  bson_t all = BSON_INITIALIZER;
  bson_error_t error;
  return mongoc_collection_count_documents(lease.Raw(), &all, nullptr, nullptr, nullptr, &error);
}

// The points of one history answer (every snapshot at step -1), and
// whether the index gave it.
struct Answer {
  long points = -1;
  bool fromIndex = false;
  std::string text;
};

Answer Ask(const VorlService& svc, const std::string& body) {
  const long before = IndexAnswers(svc);
  HttpReply reply = svc.Get("/stat/asset/info", body);
  Answer a;
  a.fromIndex = IndexAnswers(svc) > before;
  boost::json::object env = Envelope(reply);
  a.text = boost::json::serialize(env["result"]);
  if (!env["result"].is_object()) return a;
  a.points = 0;
  for (const auto& type : env["result"].as_object()["types"].as_array())
    a.points += static_cast<long>(type.as_object().at("times").as_array().size());
  return a;
}

void Publish(const std::string& url, const std::string& event, int n, std::chrono::milliseconds gap = 50ms) {
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(natsConnection_PublishString(nc, "asset.added", event.c_str()), NATS_OK);
    natsConnection_Flush(nc);
    std::this_thread::sleep_for(gap);
  }
  natsConnection_Destroy(nc);
}

// Configuration lines of an instance in queue group "writers" with the
// index's setting `index` (empty: the default).
std::string Settings(const std::string& prefix, const std::string& index) {
  return "  Queue: writers\nHistory:\n  KeyPrefix: \"" + prefix + "\"\n  LeaseSeconds: 1\n" +
         (index.empty() ? "" : "  Index: " + index + "\n");
}

// One definition's library, indexed by `svc`: the history body of the two
// hours around now and the event that adds an asset to it. An empty id:
// the backfill did not end.
struct IndexedLibrary {
  model::Database library;
  std::string id, body, event;
};

IndexedLibrary IndexLibrary(VorlService& svc) {
  IndexedLibrary out;
  out.library.Name = svc.LibraryDb();
  out.library.Assets = {{Definition(kWriterDef, "def", 10, "c1")}};
  const std::string id = svc.Mongo().AddLibrary(out.library);
  const auto start = comm::Time::Now().Add(-comm::Duration(3600LL * 1000000000));
  const auto end = comm::Time::Now().Add(comm::Duration(3600LL * 1000000000));
  out.body = HistoryBody(id, -1, start.FormatDateTime(), end.FormatDateTime());
  out.event = R"({"DefId":")" + kWriterDef + R"(","DbId":")" + id + R"(","Api":"test"})";
  EXPECT_EQ(Ask(svc, out.body).points, 0);
  if (svc.Proc().WaitForOut("history index backfill of \"" + out.library.Name + "\" done", 30s))
    out.id = id;
  else
    ADD_FAILURE() << svc.Proc().Out();
  return out;
}

// One instance, A, keeps the index on and is asked; the other, B, takes
// half of the events under its first setting, is restarted with its second
// and takes half of the rest. Each time every event is stored, A's answer
// from the index holds every snapshot of the record.
TEST(HistoryIndexWriters, ARollingChangeOfTheIndexSettingLosesNoSnapshot) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
  };
  const Case cases[] = {{"on, then off", "redis", "off"}, {"off, then on", "off", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = UniqueName("hwr") + ":";
    VorlService a({.extra_yaml = Settings(prefix, "")});
    const IndexedLibrary lib = IndexLibrary(a);
    ASSERT_FALSE(lib.id.empty());
    const std::string &body = lib.body, &event = lib.event;
    const model::Database& library = lib.library;
    int64_t events = 0;
    auto round = [&](const char* setting) {
      VorlService b({.nats_url = a.NatsUrl(), .extra_yaml = Settings(prefix, setting)});
      Publish(a.NatsUrl(), event, 12);
      events += 12;
      ASSERT_TRUE(Eventually([&] { return StoredSnapshots(a, library.Name) == events; }, 30s))
          << StoredSnapshots(a, library.Name) << " of " << events;
      // B took part, and what it appended has reached Redis.
      EXPECT_GT(MetricNumber(b.Get("/metrics").body, "vorl_asset_events_stored_total{subject=\"asset.added\"}"), 0);
      std::this_thread::sleep_for(500ms);
      // Whichever source answers, never fewer points than the record; and
      // the index comes to answer.
      Answer got;
      Eventually(
          [&] {
            got = Ask(a, body);
            return got.points != events || got.fromIndex;
          },
          30s);
      EXPECT_EQ(got.points, events) << "setting " << setting << ", from the index: " << got.fromIndex << "\n"
                                    << got.text;
      EXPECT_TRUE(got.fromIndex) << "setting " << setting;
      // A rolling change stops each instance in order.
      b.Proc().Signal(SIGTERM);
      EXPECT_TRUE(b.Proc().Wait(15s));
    };
    round(c.first);
    round(c.second);
  }
}

// A redis-server of the test's own with persistence (appendonly), on one
// port across restarts; its files can be kept and put back.
class PersistentRedis {
 public:
  PersistentRedis() : port_(FreePort()) { Start(); }
  ~PersistentRedis() { Stop(SIGKILL); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Start() {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                 "--save", "", "--appendonly", "yes", "--dir", data_.Path().string()},
        data_.Path());
    for (int i = 0; i < 200 && !TcpReachable("127.0.0.1", port_, 100); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(TcpReachable("127.0.0.1", port_, 100)) << proc_->Out() << proc_->Err();
  }
  void Stop(int sig) {
    if (!proc_) return;
    proc_->Signal(sig);
    EXPECT_TRUE(proc_->Wait(10s));
    proc_.reset();
  }
  void Keep() { Copy(data_.Path(), kept_.Path()); }
  void PutBack() { Copy(kept_.Path(), data_.Path()); }

 private:
  static void Copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::remove_all(to / "appendonlydir");
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  }
  int port_;
  TempDir data_, kept_;
  std::unique_ptr<Process> proc_;
};

// The service's Redis keeps the index on disk and is restarted while events
// are stored: once in order, then killed in the middle of appends and, once
// more, between them, each time started from the files of before the first
// restart (older data, as a restored copy or a replica that lagged gives). Every answer holds
// at most what the record holds, the settled answer is the record's, and
// the index serves again after each restart.
TEST(HistoryIndexService, APersistentRedisRestartedDuringAppendsGivesNoOtherAnswerThanTheRecord) {
  PersistentRedis redis;
  VorlService svc({.extra_yaml = "History:\n  KeyPrefix: \"" + UniqueName("haof") + ":\"\n  LeaseSeconds: 1\n",
                   .redis_addr = redis.Addr()});
  const IndexedLibrary lib = IndexLibrary(svc);
  ASSERT_FALSE(lib.id.empty());
  int64_t events = 0;
  // Publishes n events, `during` running meanwhile, and checks each answer
  // asked meanwhile, then the settled one.
  auto flow = [&](int n, const std::function<void()>& during) {
    std::thread publisher([&] { Publish(svc.NatsUrl(), lib.event, n, 150ms); });
    during();
    publisher.join();
    events += n;
    ASSERT_TRUE(Eventually([&] { return StoredSnapshots(svc, lib.library.Name) == events; }, 30s))
        << StoredSnapshots(svc, lib.library.Name) << " of " << events;
    std::this_thread::sleep_for(500ms);
    Answer got;
    Eventually(
        [&] {
          got = Ask(svc, lib.body);
          return got.points != events || got.fromIndex;
        },
        60s);
    EXPECT_EQ(got.points, events) << "from the index: " << got.fromIndex << "\n" << got.text;
    EXPECT_TRUE(got.fromIndex);
  };
  auto asking = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Answer a = Ask(svc, lib.body);
      EXPECT_GE(a.points, 0) << a.text;
      EXPECT_LE(a.points, StoredSnapshots(svc, lib.library.Name)) << "from the index: " << a.fromIndex;
      std::this_thread::sleep_for(50ms);
    }
  };
  flow(8, [&] { asking(5); });
  // In order: the files hold every append so far.
  redis.Stop(SIGTERM);
  redis.Keep();
  redis.Start();
  flow(8, [&] { asking(5); });
  // Killed while appends go on, and back with the files of before.
  flow(12, [&] {
    asking(3);
    redis.Stop(SIGKILL);
    redis.PutBack();
    redis.Start();
    asking(10);
  });
  // The same between appends: the service reaches Redis again before the
  // next append, so none fails; only the Redis differs.
  redis.Stop(SIGKILL);
  redis.PutBack();
  redis.Start();
  std::this_thread::sleep_for(3s);
  flow(8, [&] { asking(5); });
}

}  // namespace
