// What the hardening tests share: raw clients and their answers, the
// request log read back, slow libraries to hold handler threads, and nginx
// in front of the service.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/output.h"
#include "tests/e2e/api/service_fixture.h"
#include "tests/support/nginx_proxy.h"

namespace hardening {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The status of every response in a raw stream, in order.
inline std::vector<int> Statuses(const std::string& stream) {
  static const std::regex status_line("HTTP/1\\.[01] ([0-9]{3}) ");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(stream.begin(), stream.end(), status_line); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1].str()));
  return out;
}

inline std::string Show(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += std::to_string(x) + " ";
  return s;
}

inline long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// A request that asks the connection to close after its answer.
inline const std::string kFollowUp = "GET /stat/test/print HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Raises the soft descriptor limit to the hard one; returns the soft limit.
inline rlim_t RaiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// One request from `source`, answered and closed; "" when it was.
inline std::string ServedFrom(int port, const std::string& source, int status) {
  RawClient client(port, 5s, source);
  if (!client.Connected()) return "no connection from " + source;
  client.Send(kFollowUp);
  bool closed = client.WaitClosed(10s);
  if (!closed || client.WasReset() || client.ReceivedStatus() != status) {
    return "from " + source + ": closed " + std::to_string(closed) + ", reset " + std::to_string(client.WasReset()) +
           ", got " + client.Received().substr(0, 200);
  }
  return "";
}

// The "asset.added" messages on the service's NATS from now on.
class AddedEvents {
 public:
  explicit AddedEvents(const std::string& url) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK ||
        natsConnection_SubscribeSync(&sub_, nc_, "asset.added") != NATS_OK || natsConnection_Flush(nc_) != NATS_OK)
      throw std::runtime_error("cannot subscribe on " + url);
  }
  ~AddedEvents() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  // All that came until none has come for a second.
  int Drain() {
    int n = 0;
    for (natsMsg* msg = nullptr; natsSubscription_NextMsg(&msg, sub_, 1000) == NATS_OK; ++n) natsMsg_Destroy(msg);
    return n;
  }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

// Sends `data` on a new connection (from `source` when given) without
// closing it; the client is kept so that the connection stays.
inline std::unique_ptr<RawClient> Open(int port, const std::string& data, const std::string& source = "") {
  auto client = std::make_unique<RawClient>(port, 5s, source);
  if (client->Connected()) client->Send(data);
  return client;
}

// "" when the client got `status` with "Connection: close" and the
// connection then ended without a reset; else what happened.
inline std::string RefusedAndClosed(RawClient& client, int status) {
  bool closed = client.WaitClosed(10s);
  const std::string& got = client.Received();
  std::vector<int> statuses = Statuses(got);  // a "100 Continue" may come first
  if (!closed || client.WasReset() || statuses.empty() || statuses.back() != status ||
      got.find("Connection: close") == std::string::npos)
    return "closed " + std::to_string(closed) + ", reset " + std::to_string(client.WasReset()) + ", got " +
           got.substr(0, 300);
  return "";
}

// The request-log line of the first request to `path` logged with
// `status`; empty when there is none (yet).
inline std::string LoggedLine(const std::string& out, const std::string& path, int status) {
  const std::string code = " | " + std::to_string(status) + " | ";
  for (size_t end = out.find(" " + path + "\n"); end != std::string::npos; end = out.find(" " + path + "\n", end + 1)) {
    size_t start = out.rfind('\n', end) + 1;
    std::string line = out.substr(start, end - start);
    if (line.find(code) != std::string::npos) return line;
  }
  return "";
}

// The latency column of a request-log line in seconds ("12.5us", "3.250ms", "1.500s").
inline double LoggedSeconds(const std::string& line) {
  size_t first = line.find(" | ");
  size_t second = line.find(" | ", first + 3);
  size_t third = line.find(" | ", second + 3);
  std::string took = line.substr(second + 3, third - second - 3);
  took = took.substr(took.find_first_not_of(' '));
  double v = std::stod(took);
  if (took.ends_with("us")) return v / 1e6;
  if (took.ends_with("ms")) return v / 1e3;
  return v;
}

// A library with `defs` definitions over one collection of a few documents
// and `snapshots` count snapshots over one day; its id.
inline std::string SeedSlowLibrary(VorlService& svc, int defs, int snapshots) {
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets.emplace();
  for (int i = 0; i < defs; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "62bb%020d", i);
    library.Assets->push_back(Definition(id, "def " + std::to_string(i), 10 * (i % 4 + 1), "shared"));
  }
  svc.Mongo().AddDocs(library.Name, "shared", 50);
  std::string id = svc.Mongo().AddLibrary(library);
  std::vector<model::AssetCount> stored;
  comm::Time at = comm::Time::FromCivil(2022, 10, 20, 0, 0, 0);
  for (int i = 0; i < snapshots; ++i) {
    at = at.Add(comm::Duration(int64_t{2000} * 1000000));
    stored.push_back({.DefId = (*library.Assets)[i % defs].Id, .Count = i, .CreateTime = at});
  }
  svc.Mongo().AddSnapshots(library.Name, stored);
  return id;
}

// A library whose definitions each count a large collection of their own,
// so that its counts take a while even when they run in parallel.
inline std::string SeedSlowCounts(VorlService& svc, int defs, int docs) {
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets.emplace();
  for (int i = 0; i < defs; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "62cc%020d", i);
    const std::string collection = "slow" + std::to_string(i);
    library.Assets->push_back(Definition(id, "def " + std::to_string(i), 10 * (i % 4 + 1), collection));
    svc.Mongo().AddDocs(library.Name, collection, docs);
  }
  return svc.Mongo().AddLibrary(library);
}

inline std::string HistoryRequest(const std::string& id, const std::string& extra = "") {
  const std::string body = HistoryBody(id, 3600, "2022-10-19 0:00:00", "2022-10-22 0:00:00");
  return "GET /stat/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request to the print route with `fields` header fields in all.
inline std::string WithFields(size_t fields, const std::string& field = "A:b", const std::string& rest = "") {
  std::string request = "GET /stat/test/print HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + rest;
  const size_t own = 2 + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n'));
  for (size_t i = own; i < fields; ++i) request += field + "\r\n";
  return request + "\r\n";
}

// Waits until the client has an answer's head or its connection ended.
inline void WaitHead(RawClient& client, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout;
       Clock::now() < deadline && client.Received().find("\r\n\r\n") == std::string::npos && !client.PeerClosed();)
    std::this_thread::sleep_for(5ms);
}

// nginx in front of the service, passing on the client's address in
// X-Forwarded-For after what the client sent there.
inline std::unique_ptr<NginxProxy> ProxyTo(int port) {
  return std::make_unique<NginxProxy>(
      FreePort(), "  access_log off;\n  upstream vorl {\n    server 127.0.0.1:" + std::to_string(port) +
                      ";\n    keepalive 16;\n  }\n  server {\n    listen 127.0.0.1:@PORT@;\n    location / {\n"
                      "      proxy_pass http://vorl;\n      proxy_http_version 1.1;\n"
                      "      proxy_set_header Connection \"\";\n"
                      "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                      "      proxy_read_timeout 120s;\n    }\n  }\n");
}

// Warms the seeded library's history up; false when it answers too fast to
// hold a handler thread for a while.
// Services whose history requests must take a while read MongoDB: answered
// from the history index they would be too fast to hold a thread or to be
// left half-way.
inline const std::string kSlowHistory = "History:\n  Index: off\n";

inline bool HistoryIsSlow(VorlService& svc, const std::string& id) {
  auto began = Clock::now();
  if (svc.Get("/stat/asset/info", HistoryBody(id, 3600, "2022-10-19 0:00:00", "2022-10-22 0:00:00")).status != 200)
    return false;
  return Clock::now() - began > 300ms;
}

}  // namespace hardening
