#include "tools/load_library/load_library.h"

#include <algorithm>
#include <vector>

#include "comm/bson.h"
#include "comm/json.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"
#include "db/store.h"

namespace loader {
namespace {

comm::Error Fail(std::string message) { return comm::Error(std::move(message)); }

// The documents of one collection: a count of placeholders, or the objects.
comm::Result<std::vector<comm::BsonPtr>> Documents(const std::string& collection, const boost::json::value& v) {
  std::vector<comm::BsonPtr> docs;
  if (v.is_int64() || v.is_uint64()) {
    int64_t n = v.is_int64() ? v.as_int64() : static_cast<int64_t>(v.as_uint64());
    if (n < 0 || n > 10'000'000) return {{}, Fail("collections." + collection + ": a count from 0 to 10000000")};
    for (int64_t i = 0; i < n; ++i) {
      comm::BsonPtr doc = comm::NewBson();
      const std::string name = collection + " #" + std::to_string(i + 1);
      BSON_APPEND_UTF8(doc.get(), "name", name.c_str());
      docs.push_back(std::move(doc));
    }
    return {std::move(docs), {}};
  }
  if (!v.is_array()) return {{}, Fail("collections." + collection + ": a count or a list of objects")};
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) return {{}, Fail("collections." + collection + ": a list of objects")};
    const std::string text = boost::json::serialize(item);
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()),
                                     &error);
    if (!doc) return {{}, Fail("collections." + collection + ": " + error.message)};
    docs.push_back(comm::BsonPtr(doc));
  }
  return {std::move(docs), {}};
}

comm::Error InsertAll(const std::shared_ptr<db::MongoDB>& mongo, const std::string& db, const std::string& collection,
                      const std::vector<comm::BsonPtr>& docs) {
  if (docs.empty()) return {};
  auto coll = mongo->GetDbCollection(db, collection).Open();
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll.Raw(), nullptr);
  for (const auto& d : docs) mongoc_bulk_operation_insert(bulk, d.get());
  bson_error_t error;
  bool ok = mongoc_bulk_operation_execute(bulk, nullptr, &error);
  mongoc_bulk_operation_destroy(bulk);
  return ok ? comm::Error() : Fail("insert into " + db + "." + collection + ": " + error.message);
}

comm::Error Drop(const std::shared_ptr<db::MongoDB>& mongo, const std::string& db, const std::string& collection) {
  auto coll = mongo->GetDbCollection(db, collection).Open();
  bson_error_t error;
  // A collection that is not there is fine.
  if (!mongoc_collection_drop(coll.Raw(), &error) && error.code != 26 && std::string_view(error.message) != "ns not found")
    return Fail("drop " + db + "." + collection + ": " + error.message);
  return {};
}

// Removes the stored library `library` with its collections and snapshots.
comm::Error Remove(const std::shared_ptr<db::MongoDB>& mongo, const model::Database& library) {
  if (library.Assets) {
    for (const auto& def : *library.Assets) {
      if (comm::Error err = Drop(mongo, library.Name, def.Collection)) return err;
    }
  }
  if (comm::Error err = Drop(mongo, library.Name, std::string(db::kSnapshotCollection))) return err;
  auto coll = mongo->GetCollection(db::kLibraryCollection).Open();
  comm::BsonPtr filter = comm::NewBson();
  const bson_oid_t oid = comm::ToOid(library.Id);
  BSON_APPEND_OID(filter.get(), "_id", &oid);
  bson_error_t error;
  if (!mongoc_collection_delete_one(coll.Raw(), filter.get(), nullptr, nullptr, &error))
    return Fail(std::string("delete the library document: ") + error.message);
  return {};
}

}  // namespace

comm::Result<Loaded> LoadLibrary(const std::shared_ptr<db::MongoDB>& mongo, const std::string& json, bool replace,
                                 tools::HistoryMark* mark) {
  auto [root, parseErr] = comm::ParseJson(json);
  if (parseErr) return {{}, Fail("not JSON: " + parseErr.Message())};
  if (!root.is_object() || !root.as_object().contains("library"))
    return {{}, Fail(R"(expected an object with "library" (and optionally "collections", "assetcount"))")};
  const auto& top = root.as_object();

  if (!top.at("library").is_object()) return {{}, Fail("library: the library's document, an object")};
  const auto* rawId = top.at("library").as_object().if_contains("_id");
  if (rawId && !(rawId->is_string() && comm::ObjectId::IsValidHex(rawId->as_string())))
    return {{}, Fail("library._id: 24 hexadecimal digits")};
  model::Database library;
  if (comm::Error err = comm::ReadJson(top.at("library"), library, comm::JsonPath{"library"}))
    return {{}, Fail("library: " + err.Message())};
  if (library.Name.empty()) return {{}, Fail("library.name: the library's database name is required")};
  if (comm::Error err = db::CheckLibraryName(library.Name)) return {{}, err};
  if (!rawId) library.Id = comm::ObjectId::Generate();
  if (library.CreateTime.IsZero()) library.CreateTime = comm::Time::Now();
  if (!library.Assets) library.Assets.emplace();
  for (const auto& def : *library.Assets) {
    if (def.Id.empty() || def.Collection.empty())
      return {{}, Fail("library.assets: every definition needs an \"id\" and a \"collection\"")};
  }

  std::vector<std::pair<std::string, std::vector<comm::BsonPtr>>> collections;
  if (const auto* c = top.if_contains("collections")) {
    if (!c->is_object()) return {{}, Fail("collections: an object of collection name to documents")};
    for (const auto& [name, docs] : c->as_object()) {
      auto [list, err] = Documents(std::string(name), docs);
      if (err) return {{}, err};
      collections.emplace_back(std::string(name), std::move(list));
    }
  }
  std::vector<model::AssetCount> snapshots;
  if (const auto* a = top.if_contains("assetcount")) {
    if (comm::Error err = comm::ReadJson(*a, snapshots, comm::JsonPath{"assetcount"}))
      return {{}, Fail("assetcount: " + err.Message())};
    for (const auto& s : snapshots) {
      if (s.DefId.empty() || s.CreateTime.IsZero())
        return {{}, Fail("assetcount: every snapshot needs a \"defId\" and a \"createTime\"")};
    }
  }
  // In time order, as the event intake would have stored them.
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const auto& x, const auto& y) { return x.CreateTime.UnixMillis() < y.CreateTime.UnixMillis(); });

  db::Store store(mongo, db::CountSettings{.Parallel = 1});
  model::Database stored;
  auto [found, findErr] = store.FindLibrary(nullptr, library.Id.Hex(), stored);
  if (findErr) return {{}, findErr};
  if (found && !replace) return {{}, Fail("library " + library.Id.Hex() + " exists (--replace replaces it)")};
  // The replaced library's database too, when it has another name: its
  // snapshots go.
  std::vector<std::string> marked{library.Name};
  if (found && stored.Name != library.Name) marked.push_back(stored.Name);
  auto takeAway = [&]() -> comm::Error {
    for (const std::string& db : marked)
      if (comm::Error err = mark ? mark->TakeAway(db) : comm::Error()) return err;
    return {};
  };
  if (comm::Error err = takeAway()) return {{}, err};
  if (found) {
    if (comm::Error err = Remove(mongo, stored)) return {{}, err};
  }

  Loaded out{library.Id.Hex(), library.Assets->size(), 0, snapshots.size()};
  for (const auto& [name, docs] : collections) {
    if (comm::Error err = InsertAll(mongo, library.Name, name, docs)) return {{}, err};
    out.documents += docs.size();
  }
  if (!snapshots.empty()) {
    if (auto added = store.AddSnapshots(library.Name, snapshots); added.err) return {{}, added.err};
  }
  if (auto [id, err] = store.AddLibrary(library); err) return {{}, err};
  if (comm::Error err = takeAway())
    return {{}, err.Wrap("the library is stored, but the history index may answer what it held before")};
  return {out, {}};
}

}  // namespace loader
