// bench_store_libraries: how many libraries the MongoDB at MONGO_URI takes,
// and what each costs its process in open descriptors.
//
//   bench_store_libraries raw MONGO_URI PREFIX COUNT STEP [PID]
//     stores one snapshot into the "assetcount" collection of each of COUNT
//     new library databases (PREFIX0, PREFIX1, ...), as the intake's first
//     snapshot of a library does, and prints every STEP libraries the
//     descriptors PID holds. Stops at the first refused insert, printing
//     its library and error, with status 1.
//   bench_store_libraries seed MONGO_URI CENTRAL PREFIX COUNT
//     stores COUNT libraries (PREFIX0, ...) in CENTRAL's "database"
//     collection, each of one definition "d" over "items" holding one
//     document, and prints their ids, one a line.

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Open descriptors of `pid`; -1 without one.
long Descriptors(const std::string& pid) {
  if (pid.empty()) return -1;
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

bool Insert(mongoc_client_t* client, const std::string& db, const char* collection, bson_t* doc, bson_error_t* error) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), collection);
  const bool ok = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, error);
  bson_destroy(doc);
  mongoc_collection_destroy(coll);
  return ok;
}

int Seed(mongoc_client_t* client, const std::string& central, const std::string& prefix, long count) {
  bson_error_t error;
  for (long i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    bson_t* library = BCON_NEW("_id", BCON_OID(&oid), "name", BCON_UTF8(name.c_str()), "assets", "[", "{", "id",
                               BCON_UTF8("d"), "collection", BCON_UTF8("items"), "}", "]");
    if (!Insert(client, central, "database", library, &error) ||
        !Insert(client, name, "items", BCON_NEW("n", BCON_INT32(1)), &error)) {
      std::fprintf(stderr, "library %ld (%s) refused: %s\n", i + 1, name.c_str(), error.message);
      return 1;
    }
    char hex[25];
    bson_oid_to_string(&oid, hex);
    std::printf("%s\n", hex);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "raw" && argc >= 6) || (mode == "seed" && argc == 6))) {
    std::fprintf(stderr, "usage: %s raw MONGO_URI PREFIX COUNT STEP [PID] | seed MONGO_URI CENTRAL PREFIX COUNT\n", argv[0]);
    return 2;
  }
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(argv[2], &error);
  if (!uri) {
    std::fprintf(stderr, "bad uri: %s\n", error.message);
    return 2;
  }
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  if (mode == "seed") {
    const int status = Seed(client, argv[3], argv[4], std::atol(argv[5]));
    mongoc_client_destroy(client);
    mongoc_uri_destroy(uri);
    mongoc_cleanup();
    return status;
  }
  const std::string prefix = argv[3], pid = argc > 6 ? argv[6] : "";
  const long count = std::atol(argv[4]), step = std::max(1L, std::atol(argv[5]));
  const long before = Descriptors(pid);
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  long i = 0;
  for (; i < count; ++i) {
    const std::string db = prefix + std::to_string(i);
    bson_t* doc = BCON_NEW("DefId", BCON_UTF8("d"), "Count", BCON_INT64(1), "CreateTime",
                           BCON_DATE_TIME(static_cast<int64_t>(std::time(nullptr)) * 1000));
    if (!Insert(client, db, "assetcount", doc, &error)) {
      std::printf("library %ld (%s) refused: domain %u code %u: %s\n", i + 1, db.c_str(), error.domain, error.code,
                  error.message);
      status = 1;
      break;
    }
    if ((i + 1) % step == 0) {
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("libraries %ld descriptors %ld seconds %.1f\n", i + 1, Descriptors(pid), s);
      std::fflush(stdout);
    }
  }
  const long after = Descriptors(pid);
  if (before >= 0 && i > 0)
    std::printf("stored %ld libraries; descriptors %ld -> %ld, %.2f a library\n", i, before, after,
                static_cast<double>(after - before) / static_cast<double>(i));
  else
    std::printf("stored %ld libraries\n", i);
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return status;
}
