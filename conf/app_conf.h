#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "comm/error.h"
#include "comm/json.h"

namespace conf {

struct JwtConf {
  std::string Realm;
  std::string Key;
  int64_t TimeoutHour = 0;

  static constexpr std::string_view kTypeName = "conf.JwtConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("Realm", &JwtConf::Realm), comm::F("Key", &JwtConf::Key),
                      comm::F("TimeoutHour", &JwtConf::TimeoutHour)};
  }
};

struct RedisConf {
  std::string Addr;
  std::string Password;
  int64_t Db = 0;

  static constexpr std::string_view kTypeName = "conf.RedisConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("Addr", &RedisConf::Addr), comm::F("Password", &RedisConf::Password),
                      comm::F("Db", &RedisConf::Db)};
  }
};

struct LogConf {
  std::string FileName;
  int32_t Level = 0;
  std::string ServiceName;
  // KiB of printed text that may wait for standard output (absent or below
  // 1: 1024).
  int64_t OutputQueueKiB = 0;

  static constexpr std::string_view kTypeName = "conf.LogConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("FileName", &LogConf::FileName), comm::F("Level", &LogConf::Level),
                      comm::F("ServiceName", &LogConf::ServiceName),
                      comm::F("OutputQueueKiB", &LogConf::OutputQueueKiB)};
  }
};

struct MongoConf {
  std::string DSN;
  std::string Database;
  // Non-zero (the default; "true" in the file): index "createTime" of each
  // library's snapshot collection on first use.
  int32_t CreateTimeIndex = 1;
  // Counts of collections running at once, for the intake and the counts
  // endpoint together; below 1: 8.
  int64_t CountParallel = 0;
  // Non-zero (the default): callers that want a fresh count of the same
  // collection at about the same time share one. Zero: one count per event
  // and per request, as they come.
  int32_t ShareCounts = 1;
  // The bounds of store operations, in seconds; absent or below 1: the
  // defaults below. A connection string's own connectTimeoutMS,
  // serverSelectionTimeoutMS or socketTimeoutMS wins over the first three.
  int64_t ConnectTimeoutSecond = 0;          // opening a connection
  int64_t ServerSelectionTimeoutSecond = 0;  // finding a usable server
  int64_t SocketTimeoutSecond = 0;           // waiting for one answer on a connection
  int64_t OperationTimeoutSecond = 0;        // maxTimeMS of finds and counts
  int64_t RequestTimeoutSecond = 0;          // what an HTTP request waits for the store in all

  static constexpr int64_t kConnectTimeoutSecond = 5;
  static constexpr int64_t kServerSelectionTimeoutSecond = 5;
  static constexpr int64_t kSocketTimeoutSecond = 90;
  static constexpr int64_t kOperationTimeoutSecond = 80;
  static constexpr int64_t kRequestTimeoutSecond = 60;
  // A live server ends a slow operation itself before its connection is given up on.
  static_assert(kOperationTimeoutSecond < kSocketTimeoutSecond);
  // A setting in whole seconds, or its default; at most a day.
  static int64_t Bound(int64_t seconds, int64_t fallback) {
    return seconds > 0 ? (seconds < 86400 ? seconds : 86400) : fallback;
  }

  static constexpr std::string_view kTypeName = "conf.MongoConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("DSN", &MongoConf::DSN),
                      comm::F("Database", &MongoConf::Database),
                      comm::F("CreateTimeIndex", &MongoConf::CreateTimeIndex),
                      comm::F("CountParallel", &MongoConf::CountParallel),
                      comm::F("ShareCounts", &MongoConf::ShareCounts),
                      comm::F("ConnectTimeoutSecond", &MongoConf::ConnectTimeoutSecond),
                      comm::F("ServerSelectionTimeoutSecond", &MongoConf::ServerSelectionTimeoutSecond),
                      comm::F("SocketTimeoutSecond", &MongoConf::SocketTimeoutSecond),
                      comm::F("OperationTimeoutSecond", &MongoConf::OperationTimeoutSecond),
                      comm::F("RequestTimeoutSecond", &MongoConf::RequestTimeoutSecond)};
  }
};

struct DebugConf {
  std::string UserId;
  std::string UserPhone;
  std::string UserRole;
  // Non-zero (the default; "true" in the file): the diagnostic routes under
  // "/test" are served.
  int32_t TestRoutes = 1;
  // Events the diagnostic routes may publish per second, and at once (each
  // absent or below 1: 100, and the per-second figure).
  int64_t TestPublishPerSecond = 0;
  int64_t TestPublishBurst = 0;

  static constexpr std::string_view kTypeName = "conf.DebugConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("UserId", &DebugConf::UserId),
                      comm::F("UserPhone", &DebugConf::UserPhone),
                      comm::F("UserRole", &DebugConf::UserRole),
                      comm::F("TestRoutes", &DebugConf::TestRoutes),
                      comm::F("TestPublishPerSecond", &DebugConf::TestPublishPerSecond),
                      comm::F("TestPublishBurst", &DebugConf::TestPublishBurst)};
  }
};

struct NatsConf {
  std::string Url;
  int64_t MaxReconnect = 0;
  int64_t ReconnDelaySecond = 0;
  // Event intake. Queue alone: the asset subjects in that queue group. Stream:
  // a durable JetStream intake (wins over Queue, which then names the
  // durable consumer). Neither: every instance takes every event.
  std::string Queue;
  std::string Stream;
  // The durable consumer's ack wait (0: 30 s) and deliveries per event
  // (0: no limit), and the copies of a stream the service creates (0: 1).
  int64_t AckWaitSecond = 0;
  int64_t MaxDeliver = 0;
  int64_t StreamReplicas = 0;
  // Durable intake: how long start-up tries to look up or make the stream
  // and the consumer while JetStream is not ready (0: 30 s; below 0: once).
  int64_t StartupWaitSecond = 0;
  // Plain and shared intake: above 0, an event the store failed on for now
  // is kept (within the lanes' byte bound) and tried again after this many
  // seconds; 0: it is dropped.
  int64_t RetryFailedSecond = 0;
  // Durable intake: events asked for by one pull request (0: 1,024; 1: one at
  // a time) and the most bytes of them (0: 1 MiB; below 0: no bound).
  int64_t FetchBatch = 0;
  int64_t FetchMaxBytes = 0;
  // Plain and shared intake: events each asset subscription holds before the
  // NATS client drops new ones (0: 262,144; 65,536 before). Its byte bound
  // stays 64 MiB.
  int64_t PendingMessages = 0;
  // Events a lane looks up and counts at once in a backlog (0: 6,144, taken
  // once the lookahead of 8,192 has room for them; 1000 or less: up to 1,000
  // whenever there is room, as before).
  int64_t PrepareBatch = 0;

  static constexpr std::string_view kTypeName = "conf.NatsConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("Url", &NatsConf::Url),
                      comm::F("MaxReconnect", &NatsConf::MaxReconnect),
                      comm::F("ReconnDelaySecond", &NatsConf::ReconnDelaySecond),
                      comm::F("Queue", &NatsConf::Queue),
                      comm::F("Stream", &NatsConf::Stream),
                      comm::F("AckWaitSecond", &NatsConf::AckWaitSecond),
                      comm::F("MaxDeliver", &NatsConf::MaxDeliver),
                      comm::F("StreamReplicas", &NatsConf::StreamReplicas),
                      comm::F("StartupWaitSecond", &NatsConf::StartupWaitSecond),
                      comm::F("RetryFailedSecond", &NatsConf::RetryFailedSecond),
                      comm::F("FetchBatch", &NatsConf::FetchBatch),
                      comm::F("FetchMaxBytes", &NatsConf::FetchMaxBytes),
                      comm::F("PendingMessages", &NatsConf::PendingMessages),
                      comm::F("PrepareBatch", &NatsConf::PrepareBatch)};
  }
};

// Limits of the HTTP server; absent or below 1: the defaults.
struct HttpConf {
  int64_t MaxConnsPerClient = 0;    // open connections from one peer address (1000)
  int64_t HeaderTimeoutSecond = 0;  // to the end of a request's headers (30)
  int64_t BodyBudgetMiB = 0;        // request bodies held at once, all connections (32)
  int64_t BodyBudgetPerClientMiB = 0;  // the same from one peer address (8)
  int64_t HandlerThreads = 0;       // threads running the chains that may block (64)
  int64_t MaxQueued = 0;            // requests waiting for a handler thread (1024)
  // Addresses and CIDR ranges whose forwarding headers are believed; empty: every peer's.
  std::string TrustedProxies;
  int64_t DrainSecond = 0;          // the longest the orderly stop after a signal may take (1)
  int64_t MaxHeaderFields = 0;      // header fields in one request (100)
  int64_t MaxQueuedPerClient = 0;   // requests of one peer address waiting for a handler thread (MaxQueued / 4)
  // Addresses and CIDR ranges that may use the connections kept past the
  // whole cap; empty: 127.0.0.1 and ::1.
  std::string OperatorAddresses;
  // Handler threads one client may hold at once; absent: no more than the
  // threads left free to the others (always one).
  int64_t HandlerThreadsPerClient = 0;
  int64_t MaxConnsPerProxy = 0;     // open connections from one trusted proxy (5000)
  // Answers of the routes that never block written at once, and the next
  // request awaited without a read that finds nothing: 0 or absent on, -1 off.
  int64_t DirectIo = 0;

  static constexpr std::string_view kTypeName = "conf.HttpConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("MaxConnsPerClient", &HttpConf::MaxConnsPerClient),
                      comm::F("HeaderTimeoutSecond", &HttpConf::HeaderTimeoutSecond),
                      comm::F("BodyBudgetMiB", &HttpConf::BodyBudgetMiB),
                      comm::F("BodyBudgetPerClientMiB", &HttpConf::BodyBudgetPerClientMiB),
                      comm::F("HandlerThreads", &HttpConf::HandlerThreads),
                      comm::F("MaxQueued", &HttpConf::MaxQueued),
                      comm::F("TrustedProxies", &HttpConf::TrustedProxies),
                      comm::F("DrainSecond", &HttpConf::DrainSecond),
                      comm::F("MaxHeaderFields", &HttpConf::MaxHeaderFields),
                      comm::F("MaxQueuedPerClient", &HttpConf::MaxQueuedPerClient),
                      comm::F("OperatorAddresses", &HttpConf::OperatorAddresses),
                      comm::F("HandlerThreadsPerClient", &HttpConf::HandlerThreadsPerClient),
                      comm::F("MaxConnsPerProxy", &HttpConf::MaxConnsPerProxy),
                      comm::F("DirectIo", &HttpConf::DirectIo)};
  }
};

// The dashboard's extras.
struct DashboardConf {
  // The route listing library ids and labels, "/asset/libraries": 0 (the
  // default) not served, 1 served behind the token check, 2 served to all.
  int32_t LibraryList = 0;

  static constexpr std::string_view kTypeName = "conf.DashboardConf";
  static constexpr auto Fields() { return std::tuple{comm::F("LibraryList", &DashboardConf::LibraryList)}; }
};

// The read API for Prometheus clients (docs/prometheus-api.md).
struct PrometheusConf {
  // "/prom/api/v1/...": 0 (the default) not served, 1 served behind the
  // token check, 2 served to all.
  int32_t Api = 0;
  // Series one query may select; below 1: 2000.
  int64_t MaxSeries = 0;
  // Points (series times steps) one query may read or answer; below 1: 500000.
  int64_t MaxPoints = 0;
  // Non-zero (the default): where the history index vouches, a selector's
  // count at each step is read from the chunks that hold it; 0: every chunk
  // of the window.
  int32_t IndexPerStep = 1;
  // Non-zero (the default): where the history index does not vouch, a
  // selector's count at each step is read from the record a step at a time,
  // newest first until every definition is met; 0: the record's whole
  // window at once (for a store that reads its whole collection for any
  // query, as FerretDB on SQLite does).
  int32_t RecordPerStep = 1;

  static constexpr int64_t kMaxSeries = 2000;
  static constexpr int64_t kMaxPoints = 500000;
  static constexpr std::string_view kTypeName = "conf.PrometheusConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("Api", &PrometheusConf::Api), comm::F("MaxSeries", &PrometheusConf::MaxSeries),
                      comm::F("MaxPoints", &PrometheusConf::MaxPoints),
                      comm::F("IndexPerStep", &PrometheusConf::IndexPerStep),
                      comm::F("RecordPerStep", &PrometheusConf::RecordPerStep)};
  }
};

// The history index in Redis (docs/history-index.md).
struct HistoryConf {
  // "redis" (the default when the service has a Redis client) or "off":
  // this instance's history requests read the snapshot collection; it still
  // keeps the index (appends, lease) when it has a Redis client.
  std::string Index;
  // Every key of the index begins with this text; empty: "vorl:hist:".
  std::string KeyPrefix;
  // Chunks older than this many days expire and their windows are read
  // from MongoDB; 0 or less: kept as long as the record.
  int64_t RetentionDays = 0;
  // Non-zero ("true" in the file): every library is indexed at start-up,
  // not only at its first history request.
  int32_t BackfillAtStart = 0;
  // A writer's lease: the longest a gap left by an instance cut from Redis
  // can go unnoticed; below 1: 5.
  int64_t LeaseSeconds = 0;
  // Each Redis call of the index; past it the request reads MongoDB;
  // below 1: 500.
  int64_t TimeoutMs = 0;
  // A writer whose lease ran out this long ago is presumed gone and every
  // library is indexed again; below 1: 600.
  int64_t ForgetSeconds = 0;
  // Backfills running at once in this instance (the rest wait, those a
  // history request asked for first); below 1: 16384.
  int64_t BackfillsAtOnce = 0;

  static constexpr std::string_view kTypeName = "conf.HistoryConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("Index", &HistoryConf::Index),
                      comm::F("KeyPrefix", &HistoryConf::KeyPrefix),
                      comm::F("RetentionDays", &HistoryConf::RetentionDays),
                      comm::F("BackfillAtStart", &HistoryConf::BackfillAtStart),
                      comm::F("LeaseSeconds", &HistoryConf::LeaseSeconds),
                      comm::F("TimeoutMs", &HistoryConf::TimeoutMs),
                      comm::F("ForgetSeconds", &HistoryConf::ForgetSeconds),
                      comm::F("BackfillsAtOnce", &HistoryConf::BackfillsAtOnce)};
  }
};

// The service configuration, read from one YAML file.
struct AppConf {
  std::string Name;
  std::string Version;
  JwtConf Jwt;
  RedisConf Redis;
  LogConf Log;
  int32_t Port = 0;
  MongoConf Mongo;
  DebugConf Debug;
  NatsConf Nats;
  HttpConf Http;
  DashboardConf Dashboard;
  HistoryConf History;
  PrometheusConf Prometheus;
  // Whether the file has a History section (not a field of the file).
  bool HasHistory = false;

  static constexpr std::string_view kTypeName = "conf.AppConf";
  static constexpr auto Fields() {
    return std::tuple{comm::F("Name", &AppConf::Name),   comm::F("Version", &AppConf::Version),
                      comm::F("Jwt", &AppConf::Jwt),     comm::F("Redis", &AppConf::Redis),
                      comm::F("Log", &AppConf::Log),     comm::F("Port", &AppConf::Port),
                      comm::F("Mongo", &AppConf::Mongo), comm::F("Debug", &AppConf::Debug),
                      comm::F("Nats", &AppConf::Nats),   comm::F("Http", &AppConf::Http),
                      comm::F("Dashboard", &AppConf::Dashboard),
                      comm::F("History", &AppConf::History),
                      comm::F("Prometheus", &AppConf::Prometheus)};
  }
};

using AppConfPtr = std::shared_ptr<AppConf>;

// The loaded record, set by a successful NewAppConf.
extern AppConfPtr AppConfig;

// Reads and decodes the YAML file. An open failure is logged and gives no
// record; a decoding error comes with the (unusable) record.
comm::Result<AppConfPtr> LoadConfFile(const std::string& filepath);

// LoadConfFile, then the file logger and the NATS environment override.
comm::Result<AppConfPtr> NewAppConf(const std::string& filePath);

}  // namespace conf
