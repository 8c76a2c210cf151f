/*
 * Gives the rest of the program its operations on libraries and snapshots, built on the repository
 * functions. Names of databases and collections are checked before a count or a snapshot operation
 * reaches the database. Counts go through the shared counter, and library lookups with a context
 * through a set of deadline threads. AddSnapshots also reports what it stored to a history
 * observer; until SetHistory installs one, HoldHistory makes it remember the databases written to,
 * and SetHistory then hands those over.
 */
#include "db/store.h"

#include <algorithm>
#include <array>

#include "comm/bson.h"
#include "comm/output.h"

namespace db {

namespace {

// Lookups of requests that may be waiting at once on a store that does not
// answer, each holding a pooled client until the driver gives up.
constexpr int kLookupThreads = 16;

}  // namespace

comm::Error CheckLibraryName(std::string_view name) {
  static constexpr std::array<std::string_view, 3> reserved = {"admin", "local", "config"};
  // Empty text is the default database, as everywhere in the repository.
  bool ok = name.size() <= 63 &&
            name.find_first_of(std::string_view("\0./\\ \"$", 7)) == std::string_view::npos;
  for (std::string_view r : reserved) ok = ok && name != r;
  if (ok) return {};
  return comm::Error("invalid library database name " + comm::QuoteString(name));
}

comm::Error CheckCollectionName(std::string_view name) {
  if (name.find('\0') == std::string_view::npos && !name.starts_with("system.")) return {};
  return comm::Error("invalid collection name " + comm::QuoteString(name));
}

Store::Store(std::shared_ptr<MongoDB> mongo, CountSettings counts)
    : mongo_(std::move(mongo)),
      counts_(
          [mongo = mongo_](const std::string& db, const std::string& collection) {
            return repo::RepoDbCountDoc(repo::RepoSession{nullptr, mongo}, db, collection);
          },
          counts),
      lookups_(std::make_unique<DeadlineCalls>(kLookupThreads)) {}

comm::Result<bool> Store::FindLibrary(const comm::ContextPtr& ctx, const std::string& dbId,
                                      model::Database& library) const {
  if (!ctx) return FindLibraryNow(ctx, dbId, library);
  using Found = std::pair<bool, model::Database>;
  // The closure owns copies of ctx and dbId and fills a record of its own, so it uses nothing on
  // the caller's stack.
  auto [found, err] = lookups_->Call<Found>(ctx, [this, ctx, dbId]() -> comm::Result<Found> {
    Found out;
    auto [ok, lookupErr] = FindLibraryNow(ctx, dbId, out.second);
    out.first = ok;
    return {std::move(out), lookupErr};
  });
  if (err) return {false, err};
  // Reached only without an error, so a failed lookup leaves library as it was; when nothing
  // matched, it becomes an empty record.
  library = std::move(found.second);
  return {found.first, {}};
}

comm::Result<bool> Store::FindLibraryNow(const comm::ContextPtr& ctx, const std::string& dbId,
                                         model::Database& library) const {
  repo::DocSearchOptions search;
  search.CollectName = std::string(kLibraryCollection);
  // Text that is not a valid id becomes the zero ObjectID, so it normally ends as "not found" and
  // not as an error.
  search.Query["_id"] = comm::ObjectId::FromHex(dbId);
  search.Project = {"_id", "name", "assets"};
  return repo::RepoSeachDoc(repo::RepoSession{ctx, mongo_}, search, library);
}

comm::Error Store::FindLibraries(const comm::ContextPtr& ctx, const std::vector<comm::ObjectId>& ids,
                                 Libraries& found) const {
  // Cleared first, so that found is empty on every error return and holds no entries from an
  // earlier call.
  found.clear();
  if (ids.empty()) return {};
  repo::PageSearchOptions search;
  search.CollectName = std::string(kLibraryCollection);
  // One id as an equality, which FerretDB answers from its index; $in it
  // answers by reading the whole collection, once for all of them.
  if (ids.size() == 1) {
    search.Query["_id"] = ids.front();
  } else {
    search.Query["_id"] = comm::BsonMap{{"$in", comm::BsonArray(ids.begin(), ids.end())}};
  }
  search.Project = {"_id", "name", "assets"};
  Libraries read;
  comm::Error err = repo::RepoDocsEach(repo::RepoSession{ctx, mongo_}, search, [&](const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) return comm::Error{};
    LibraryFound& one = read[comm::FromOid(bson_iter_oid(&it))];
    // A record that does not decode keeps its error in its own entry and the search goes on, so
    // one bad library does not hide the others. Ids without a document have no entry.
    one.err = comm::BsonRead(doc, one.record);
    return comm::Error{};
  });
  if (err) return err;
  found = std::move(read);
  return {};
}

comm::Result<std::string> Store::AddLibrary(const model::Database& library) const {
  // The empty database name selects the default database, where the library records are kept.
  return repo::RepoDbAddDoc(repo::RepoSession{nullptr, mongo_}, "", kLibraryCollection, library);
}

comm::Error Store::ListLibraries(const comm::ContextPtr& ctx, int64_t most,
                                 std::vector<model::LibraryLabel>& out) const {
  repo::PageSearchOptions search;
  search.CollectName = std::string(kLibraryCollection);
  // Page 1 skips nothing, so most is simply the limit; 0 or less would list every library.
  search.Page = 1;
  search.Size = most;
  search.Project = {"_id", "label"};
  return repo::RepoDocsSearch(repo::RepoSession{ctx, mongo_}, search, out);
}

CountTicket Store::Count(const std::string& db, const std::string& collection) {
  // A refused name gives a ticket that is already answered, so callers handle it like any other
  // count and no worker is used.
  if (comm::Error err = CheckLibraryName(db)) return CountTicket::Failed(err);
  if (comm::Error err = CheckCollectionName(collection)) return CountTicket::Failed(err);
  return counts_.Count(db, collection);
}

Store::Stored Store::AddSnapshots(const std::string& db, const std::vector<model::AssetCount>& snapshots) const {
  Stored out;
  // One place per snapshot, in the same order; a place left empty means that this snapshot is not
  // known to be stored.
  out.ids.resize(snapshots.size());
  if (snapshots.empty()) return out;
  if ((out.err = CheckLibraryName(db))) return out;
  std::vector<comm::BsonPtr> docs;
  std::vector<std::string> ids;
  for (const auto& snapshot : snapshots) {
    // The id is fixed before the insert, so it can be reported without asking the server. A
    // snapshot that brings its own id keeps it.
    comm::ObjectId id = snapshot.Id.IsZero() ? comm::ObjectId::Generate() : snapshot.Id;
    comm::BsonPtr doc = comm::NewBson();
    comm::BsonAppendValue(doc.get(), "_id", id);
    comm::BsonPtr fields = comm::ToBson(snapshot);
    bson_iter_t it;
    if (bson_iter_init(&it, fields.get())) {
      while (bson_iter_next(&it)) {
        // "_id" was written above, and a second one would put the key into the document twice.
        if (std::string_view(bson_iter_key(&it)) == "_id") continue;
        bson_append_iter(doc.get(), nullptr, 0, &it);
      }
    }
    docs.push_back(std::move(doc));
    ids.push_back(id.Hex());
  }
  // (bson_t's alignment attribute keeps its pointers out of templates.)
  std::vector<const void*> raw;
  // These are borrowed pointers; docs owns the documents and must stay unchanged until the insert
  // returns.
  for (const auto& d : docs) raw.push_back(d.get());
  Collection coll = mongo_->GetDbCollection(db, kSnapshotCollection);
  auto lease = coll.Open();
  bson_t reply;
  bson_error_t error;
  const bool ok =
      mongoc_collection_insert_many(lease.Raw(), reinterpret_cast<const bson_t**>(raw.data()), raw.size(),
                                    nullptr, &reply, &error);
  // An ordered insert stores a prefix: up to the first refused document.
  int64_t inserted = ok ? static_cast<int64_t>(docs.size()) : 0;
  bson_iter_t it;
  // If the third of five snapshots is refused, insertedCount is 2: the first two ids are returned
  // and the other three stay empty. The count is read before reply is destroyed, because the
  // iterator points into it.
  if (!ok && bson_iter_init_find(&it, &reply, "insertedCount")) inserted = bson_iter_as_int64(&it);
  bson_destroy(&reply);
  for (int64_t i = 0; i < inserted && i < static_cast<int64_t>(ids.size()); ++i) out.ids[i] = std::move(ids[i]);
  std::shared_ptr<SnapshotObserver> observer = observer_.load();
  if (!observer) {
    std::lock_guard lock(heldMu_);
    // Looked up again under the lock that SetHistory holds while it installs the observer and
    // takes the held names. Either this call sees the observer or its database is among those
    // names; without the second look a write in between could be lost to both.
    observer = observer_.load();
    if (!observer && holding_) held_.insert(db);
  }
  if (observer)
    observer->Stored(db, snapshots, out.ids, static_cast<size_t>(std::clamp<int64_t>(inserted, 0, snapshots.size())),
                    !ok);
  if (!ok) {
    out.err = repo::ClientError("insert", error);
    return out;
  }
  coll.EnsureIndexes(lease);
  return out;
}

void Store::HoldHistory() {
  std::lock_guard lock(heldMu_);
  holding_ = true;
}

void Store::SetHistory(std::shared_ptr<SnapshotObserver> observer, std::shared_ptr<HistoryIndexReader> served) {
  std::set<std::string> held;
  {
    std::lock_guard lock(heldMu_);
    served_.store(std::move(served));
    observer_.store(observer);
    // Swapped out so that the observer is called without the lock, and writers are not held up
    // meanwhile.
    held.swap(held_);
    holding_ = false;
  }
  if (observer)
    for (const auto& db : held) observer->TakeAway(db);
}

comm::Result<std::vector<std::string>> Store::LibraryNames() const {
  repo::PageSearchOptions all;
  all.CollectName = std::string(kLibraryCollection);
  all.Project = {"name"};
  std::vector<std::string> names;
  comm::Error err = repo::RepoDocsEach(repo::RepoSession{nullptr, mongo_}, all, [&names](const bson_t* doc) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      // Built from the length, so a name with a NUL inside is kept whole.
      std::string name(s, len);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return comm::Error();
  });
  // On an error the names read so far are returned along with it, so err has to be checked before
  // the list is taken as complete.
  return {std::move(names), err};
}

comm::Error Store::EachSnapshot(const comm::ContextPtr& ctx, const std::string& db, comm::Time start, comm::Time end,
                               const DocFn& each) const {
  if (comm::Error err = CheckLibraryName(db)) return err;
  // A document is valid only during its call of each, and an error from each ends the search.
  return repo::RepoDocsEach(repo::RepoSession{ctx, mongo_}, WindowSearch(db, start, end), each);
}

comm::Result<int64_t> Store::CountSnapshots(const std::string& db, comm::Time start) const {
  if (comm::Error err = CheckLibraryName(db)) return {0, err};
  // The upper end is 2^52 ms, more than 140,000 years after 1970, so in practice only start limits
  // the count. Sharing WindowSearch keeps the condition the same as in EachSnapshot.
  const repo::PageSearchOptions window = WindowSearch(db, start, comm::Time::FromUnixMillis(int64_t{1} << 52));
  return repo::RepoDbCountDoc(repo::RepoSession{nullptr, mongo_}, db, kSnapshotCollection, window.Query);
}

repo::PageSearchOptions Store::WindowSearch(const std::string& db, comm::Time start, comm::Time end) {
  repo::PageSearchOptions window;
  window.Db = db;
  window.CollectName = std::string(kSnapshotCollection);
  // Both ends are included: with start 1000 and end 2000, snapshots at exactly 1000 and 2000
  // match.
  window.Query["$and"] = comm::BsonArray{comm::BsonMap{{"createTime", comm::BsonMap{{"$lte", end}}}},
                                         comm::BsonMap{{"createTime", comm::BsonMap{{"$gte", start}}}}};
  // "_id" comes back too, as MongoDB returns it unless it is excluded.
  window.Project = {"defId", "createTime", "count"};
  return window;
}

}  // namespace db
