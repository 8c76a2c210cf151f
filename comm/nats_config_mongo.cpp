#include "comm/nats_config_mongo.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "comm/mask.h"
#include "comm/nats.h"
#include "comm/output.h"

namespace comm {

namespace {

std::mutex timeoutsMu;
MongoTimeouts timeouts;

// The connection strings given to the driver, whose own log lines may quote
// their passwords (an unescaped "@" makes part of one a host name).
std::mutex dsnsMu;
std::vector<std::string> dsns;

void MaskedDriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  std::string text = message ? message : "";
  {
    std::lock_guard lock(dsnsMu);
    for (const auto& dsn : dsns) text = MaskSecretsOf(dsn, text);
  }
  text = EscapeControls(text);
  mongoc_log_default_handler(level, domain, text.c_str(), nullptr);
}

void InitMongoDriver(const std::string& mongodns) {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(&MaskedDriverLog, nullptr);
  });
  std::lock_guard lock(dsnsMu);
  if (MaskUrl(mongodns) != mongodns && std::find(dsns.begin(), dsns.end(), mongodns) == dsns.end()) {
    dsns.push_back(mongodns);
  }
}

// Sets option to ms unless the connection string has its own or ms is 0.
void DefaultOption(mongoc_uri_t* uri, const char* option, int32_t ms) {
  if (ms > 0 && !mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_int32(uri, option, ms);
}

}  // namespace

void SetMongoTimeouts(const MongoTimeouts& given) {
  std::lock_guard lock(timeoutsMu);
  timeouts = given;
}

MongoCollection MongoDB::GetCollection(const std::string& name) const {
  auto client = Client->Pop();
  mongoc_collection_t* coll = mongoc_client_get_collection(client.get(), Database.c_str(), name.c_str());
  return MongoCollection(std::move(client), coll);
}

std::string MongoDatabaseName(const std::string& mongodns) {
  size_t slash = mongodns.rfind('/');
  size_t query = mongodns.rfind('?');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (query == std::string::npos || query < start) return {};
  return mongodns.substr(start, query - start);
}

Result<std::shared_ptr<MongoDB>> createMongo(const std::string& mongodns) {
  std::string name = MongoDatabaseName(mongodns);
  Println("mongo-format database => ", EscapeControls(name));
  if (name.empty()) {
    return {nullptr, Error("config is not format of mongodb://user:password@127.0.0.1:27017/comm?authSource=admin")};
  }

  InitMongoDriver(mongodns);
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(mongodns.c_str(), &error);
  // The driver's messages may quote the password.
  auto failure = [&] { return Exception(EscapeControls(MaskSecretsOf(mongodns, error.message))); };
  if (!uri) throw failure();
  // A connection string that sets its own wait keeps it.
  {
    std::lock_guard lock(timeoutsMu);
    DefaultOption(uri, MONGOC_URI_CONNECTTIMEOUTMS, timeouts.ConnectMs);
    DefaultOption(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, timeouts.ServerSelectionMs);
    DefaultOption(uri, MONGOC_URI_SOCKETTIMEOUTMS, timeouts.SocketMs);
  }
  mongoc_client_pool_t* raw = mongoc_client_pool_new_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (!raw) throw failure();
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  auto pool = std::make_shared<MongoPool>(raw);

  {
    auto client = pool->Pop();
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
    bson_t reply;
    bool ok = mongoc_client_command_simple(client.get(), "admin", ping, primary, &reply, &error);
    bson_destroy(&reply);
    mongoc_read_prefs_destroy(primary);
    bson_destroy(ping);
    if (!ok) throw failure();
  }

  auto db = std::make_shared<MongoDB>();
  db->Client = std::move(pool);
  db->Database = std::move(name);
  return {db, {}};
}

Result<std::shared_ptr<MongoDB>> NatsBus::newMongoDBFromConfig(bool dev, const std::string& key) {
  auto [value, err] = dev ? RequestConfigDev(key) : RequestConfig(key);
  if (err) return {nullptr, err};
  const char* env = std::getenv("MONGO");
  std::string dsn = env && *env ? env : value;
  std::string shown = EscapeControls(MaskUrl(dsn));
  Println("config mongodns => ", shown);
  Println("env mongodns => ", shown);
  return createMongo(dsn);
}

}  // namespace comm
