#include "tools/demo/demo_library.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

#include "comm/bson.h"
#include "db/model/asset_count.h"
#include "db/repo/repo.h"
#include "db/store.h"

namespace demo {
namespace {

// An asset document as the platform's asset services leave it, reduced to
// what the demo needs: only its existence is counted.
struct DemoAsset {
  [[maybe_unused]] static constexpr std::string_view kTypeName = "demo.DemoAsset";
  std::string Name;
  comm::Time CreateTime;
  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Name", &DemoAsset::Name, "name", "name"),
                      F("CreateTime", &DemoAsset::CreateTime, "createTime", "createTime")};
  }
};

// One row per definition. The assets number is used twice, as the count of documents inserted and
// as the count the history ends on, which keeps the two in agreement.
struct Sample {
  const char* id;
  const char* label;
  int64_t type;
  const char* collection;
  int assets;
};

const Sample kSamples[] = {
    {"64d0a11ce0000000000d0101", "Chairs", model::kTypeMesh, "mesh_chairs", 48},
    {"64d0a11ce0000000000d0102", "Tables", model::kTypeMesh, "mesh_tables", 31},
    {"64d0a11ce0000000000d0103", "Lamps", model::kTypeMesh, "mesh_lamps", 22},
    {"64d0a11ce0000000000d0201", "Product photos", model::kTypeImage, "image_photos", 57},
    {"64d0a11ce0000000000d0202", "Textures", model::kTypeImage, "image_textures", 40},
    {"64d0a11ce0000000000d0203", "Icons", model::kTypeImage, "image_icons", 18},
    {"64d0a11ce0000000000d0301", "Metals", model::kTypeMaterial, "material_metals", 26},
    {"64d0a11ce0000000000d0302", "Woods", model::kTypeMaterial, "material_woods", 19},
    {"64d0a11ce0000000000d0401", "Studio lights", model::kTypeEnv3d, "env3d_studios", 12},
    {"64d0a11ce0000000000d0402", "Outdoor skies", model::kTypeEnv3d, "env3d_skies", 9},
};

repo::RepoSession Session(const std::shared_ptr<db::MongoDB>& mongo) {
  return repo::RepoSession{comm::Context::Make(), mongo};
}

// Sends all documents as one bulk operation and throws with the server or client message if it
// fails.
template <class T>
void InsertAll(const std::shared_ptr<db::MongoDB>& mongo, const std::string& db, const std::string& collection,
               const std::vector<T>& docs) {
  // libmongoc treats executing a bulk operation with no inserts as an error, so an empty list
  // returns early.
  if (docs.empty()) return;
  auto coll = mongo->GetDbCollection(db, collection).Open();
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll.Raw(), nullptr);
  for (const auto& d : docs) {
    comm::BsonPtr b = comm::ToBson(d);
    mongoc_bulk_operation_insert(bulk, b.get());
  }
  bson_error_t error;
  bool ok = mongoc_bulk_operation_execute(bulk, nullptr, &error);
  // The handle is released before the check so that the throw below cannot leak it; error is a
  // separate local and stays readable.
  mongoc_bulk_operation_destroy(bulk);
  if (!ok) throw comm::Exception("insert into " + db + "." + collection + ": " + error.message);
}

// Builds names such as "Chairs #4821". The number is random, so two assets can share a name;
// nothing here relies on names being unique.
std::string AssetName(const model::DbAsset& def, std::mt19937& rng) {
  return def.Label + " #" + std::to_string(std::uniform_int_distribution<int>(1000, 9999)(rng));
}

// Snapshots of one definition, oldest first, every 40 to 180 minutes over
// the last days: the library grows from about a third of the current count
// to it, with small ups and downs on the way.
std::vector<model::AssetCount> History(const model::DbAsset& def, int64_t now_count, int days, std::mt19937& rng) {
  const int64_t now = comm::Time::Now().UnixSeconds();
  const int64_t span = int64_t{days} * 86400;
  std::uniform_int_distribution<int64_t> gap(40 * 60, 180 * 60);
  std::uniform_int_distribution<int> wobble(-1, 1);
  std::vector<model::AssetCount> out;
  int64_t noise = 0;
  // With days = 28 the span is 2,419,200 seconds. The first snapshot falls one random gap after
  // its start, and the loop stops a minute short of now, so no snapshot lies in the future.
  for (int64_t t = now - span + gap(rng); t < now - 60; t += gap(rng)) {
    double f = static_cast<double>(t - (now - span)) / static_cast<double>(span);
    // The noise is a random walk that moves by at most 1 per snapshot and is held within 3 either
    // way, so neighbouring counts drift instead of jumping.
    noise = std::clamp<int64_t>(noise + wobble(rng), -3, 3);
    model::AssetCount a;
    a.DefId = def.Id;
    // For now_count = 48 halfway through the span, f = 0.5 gives 48 * 0.675 = 32.4, cut to 32,
    // plus the noise. The lower bound of 0 matters for small counts, where negative noise could
    // exceed the scaled value.
    a.Count = std::max<int64_t>(0, static_cast<int64_t>(static_cast<double>(now_count) * (0.35 + 0.65 * f)) + noise);
    a.CreateTime = comm::Time::FromUnix(t);
    out.push_back(a);
  }
  if (!out.empty()) out.back().Count = now_count;  // the last snapshot is the count stored now
  return out;
}

}  // namespace

model::Database EnsureLibrary(const std::shared_ptr<db::MongoDB>& mongo, int days, std::mt19937& rng,
                              tools::HistoryMark& mark) {
  db::Store store(mongo, db::CountSettings{.Parallel = 1});
  model::Database library;
  auto [found, err] = store.FindLibrary(nullptr, kLibraryId, library);
  if (err) throw comm::Exception(err);
  if (found) return library;

  library.Id = comm::ObjectId::FromHex(kLibraryId);
  library.Name = mongo->Database.Name() + "_demo";  // one per central database
  if (comm::Error err = mark.TakeAway(library.Name)) throw comm::Exception(err);
  library.Label = "Demo library";
  library.CreateTime = comm::Time::Now();
  library.Assets.emplace();
  std::vector<model::AssetCount> snapshots;
  for (const Sample& s : kSamples) {
    model::DbAsset def;
    def.Id = s.id;
    def.Label = s.label;
    def.Type = s.type;
    def.Collection = s.collection;
    def.CreateTime = library.CreateTime;
    std::vector<DemoAsset> assets;
    for (int i = 0; i < s.assets; ++i) assets.push_back({AssetName(def, rng), library.CreateTime});
    InsertAll(mongo, library.Name, def.Collection, assets);
    auto history = History(def, s.assets, days, rng);
    snapshots.insert(snapshots.end(), history.begin(), history.end());
    library.Assets->push_back(def);
  }
  // In time order, as the event intake would have inserted them.
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const auto& a, const auto& b) { return a.CreateTime.UnixMillis() < b.CreateTime.UnixMillis(); });
  if (auto stored = store.AddSnapshots(library.Name, snapshots); stored.err) throw comm::Exception(stored.err);
  if (auto [id, addErr] = store.AddLibrary(library); addErr) throw comm::Exception(addErr);
  if (comm::Error err = mark.TakeAway(library.Name)) throw comm::Exception(err);
  return library;
}

void AddAsset(const std::shared_ptr<db::MongoDB>& mongo, const model::Database& library, const model::DbAsset& def,
              std::mt19937& rng) {
  auto [id, err] = repo::RepoDbAddDoc(Session(mongo), library.Name, def.Collection,
                                      DemoAsset{AssetName(def, rng), comm::Time::Now()});
  if (err) throw comm::Exception(err);
}

bool RemoveAsset(const std::shared_ptr<db::MongoDB>& mongo, const model::Database& library, const model::DbAsset& def) {
  auto coll = mongo->GetDbCollection(library.Name, def.Collection).Open();
  // An empty filter matches every document, so delete_one removes whichever one the server meets
  // first.
  comm::BsonPtr any = comm::NewBson();
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_collection_delete_one(coll.Raw(), any.get(), nullptr, &reply, &error);
  int64_t deleted = 0;
  bson_iter_t it;
  if (ok && bson_iter_init_find(&it, &reply, "deletedCount")) deleted = bson_iter_as_int64(&it);
  // The driver initialises reply on success and on failure alike, so it is destroyed on both
  // paths, after the count is read and before the throw.
  bson_destroy(&reply);
  if (!ok) throw comm::Exception("delete from " + library.Name + "." + def.Collection + ": " + error.message);
  // The count is 1 when a document was removed and 0 when the collection had none, which is not an
  // error.
  return deleted > 0;
}

}  // namespace demo
