// The built service with its history index: events taken off NATS are
// stored and appended, and once the library is indexed its history comes
// from the index with the same answer the store gives.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e_api/service_fixture.h"
#include "tests/support/servers.h"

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

}  // namespace
