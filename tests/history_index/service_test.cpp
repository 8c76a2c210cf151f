// The built service with its history index: events taken off NATS are
// stored and appended, and once the library is indexed its history comes
// from the index with the same answer the store gives.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <string>
#include <thread>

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
  // The one answer from MongoDB, the first, found no mark.
  EXPECT_EQ(MetricValue(metrics, "vorl_history_index_fallbacks_total{reason=\"no_mark\"}"), "1") << metrics;
  EXPECT_EQ(MetricValue(metrics, "vorl_history_index_fallbacks_total{reason=\"corrupt\"}"), "0");
  EXPECT_EQ(MetricValue(metrics, "vorl_history_index_repairs_total"), "0");
}

}  // namespace
