/*
 * Builds BSON filters and options from typed values and runs inserts, finds and counts through the
 * C driver. An operation first passes Check, then opens a lease on its collection and sends the
 * request on it; when the driver fails, ClientError makes the returned error and tells the hook.
 * Found documents go one at a time to a Decode callback, which the header's templates wrap around
 * the caller's type or function. Indexes are ensured after a successful insert, and after a
 * FindMany or count that matched something.
 */
#include "db/repo/repo.h"

#include <atomic>
#include <set>

namespace repo {
namespace {

using comm::BsonPtr;
using comm::Error;

// Lets a unique_ptr own the cursor, so that the early returns below destroy it too.
struct CursorDestroy {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDestroy>;

// One hook for the whole process, read by whichever thread meets an error, hence atomic; null
// means that nobody is told.
std::atomic<void (*)(std::string_view)> g_error_hook{nullptr};

// An operation that cannot be sent: no handle, or a cancelled context.
Error Check(const RepoSession& ctx) {
  if (!ctx.Client) return Error("repo: no database handle");
  // A null context is allowed: such an operation cannot be cancelled.
  if (ctx.Ctx && ctx.Ctx->Done()) return Error(ctx.Ctx->Reason());
  return {};
}

// Writes the fields to return as {name: 1}. A repeated name is written once: "_id", "name", "name"
// gives {_id: 1, name: 1}.
void AppendProjection(bson_t* opts, const std::vector<std::string>& project) {
  if (project.empty()) return;
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(opts, "projection", &child);
  std::set<std::string_view> seen;
  for (const auto& name : project)
    if (seen.insert(name).second) bson_append_int32(&child, name.data(), static_cast<int>(name.size()), 1);
  // The child shares the parent's buffer, so opts may take no other field until the child is
  // closed here.
  bson_append_document_end(opts, &child);
}

// The handle's bound on how long the server may run a find or count.
void AppendMaxTime(bson_t* opts, const RepoSession& ctx) {
  // A time-out of 0 or less sends no bound at all.
  if (ctx.Client->Options.OperationTimeoutMs > 0) BSON_APPEND_INT64(opts, "maxTimeMS", ctx.Client->Options.OperationTimeoutMs);
}

// Text form of an inserted id that is not an ObjectID.
std::string IdText(const bson_iter_t* it) {
  if (BSON_ITER_HOLDS_UTF8(it)) return bson_iter_utf8(it, nullptr);
  comm::BsonPtr one = comm::NewBson();
  // libbson prints whole documents, so the value is wrapped in a field "v" and the wrapping is cut
  // off again below: the integer 7 prints as { "v" : 7 } and leaves 7.
  bson_append_value(one.get(), "v", 1, bson_iter_value(const_cast<bson_iter_t*>(it)));
  char* json = bson_as_relaxed_extended_json(one.get(), nullptr);
  std::string text = json ? json : "";
  bson_free(json);
  constexpr std::string_view prefix = "{ \"v\" : ", suffix = " }";
  if (text.starts_with(prefix) && text.ends_with(suffix))
    text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  return text;
}

}  // namespace

Error ClientError(std::string_view operation, const bson_error_t& e) {
  if (auto hook = g_error_hook.load(std::memory_order_relaxed)) hook(operation);
  // The driver's numbers go with it, for db::ClassifyFailure.
  return Error(e.message, Error::Origin{e.domain, e.code});
}

BsonPtr SeachFilter(const Map& query) {
  BsonPtr filter = comm::NewBson();
  for (const auto& [key, value] : query) {
    const std::string* text = value.As<std::string>();
    // Only a text "_id" is converted; an ObjectID, or a nested map such as one with $in, is
    // appended unchanged.
    if (key == "_id" && text) {
      comm::BsonAppendValue(filter.get(), key, comm::ObjectId::FromHex(*text));
    } else {
      comm::BsonAppendValue(filter.get(), key, value);
    }
  }
  return filter;
}

BsonPtr DropEmptyFilter(const Map& query) {
  BsonPtr filter = comm::NewBson();
  for (const auto& [key, value] : query) {
    const std::string* text = value.As<std::string>();
    // Only text can count as empty here: a 0 or a false stays in the filter and does restrict the
    // result.
    if (text && text->empty()) continue;
    comm::BsonAppendValue(filter.get(), key, value);
  }
  return filter;
}

namespace detail {

comm::Result<std::string> InsertOne(const RepoSession& ctx, std::string_view db, std::string_view collect,
                                    const bson_t* doc) {
  if (Error e = Check(ctx)) return {{}, e};
  BsonPtr with_id = comm::NewBson();
  std::string id;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "_id")) {
    id = BSON_ITER_HOLDS_OID(&it) ? comm::FromOid(bson_iter_oid(&it)).Hex() : IdText(&it);
  } else {
    // The id is made on this side so that it can be returned. It is appended before the other
    // fields, which makes it the first field of the stored document.
    comm::ObjectId generated = comm::ObjectId::Generate();
    comm::BsonAppendValue(with_id.get(), "_id", generated);
    bson_concat(with_id.get(), doc);
    // doc now points into with_id, which therefore has to live until the insert has returned.
    doc = with_id.get();
    id = generated.Hex();
  }
  db::Collection coll = ctx.Client->GetDbCollection(db, collect);
  auto lease = coll.Open();
  bson_error_t error;
  if (!mongoc_collection_insert_one(lease.Raw(), doc, nullptr, nullptr, &error)) return {{}, ClientError("insert", error)};
  coll.EnsureIndexes(lease);
  return {std::move(id), {}};
}

comm::Result<bool> FindOne(const RepoSession& ctx, const DocSearchOptions& param, const Decode& decode) {
  if (Error e = Check(ctx)) return {false, e};
  BsonPtr filter = SeachFilter(param.Query);
  BsonPtr opts = comm::NewBson();
  AppendProjection(opts.get(), param.Project);
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  // With singleBatch the server closes the cursor after its first reply, so none stays open for
  // the one document.
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  AppendMaxTime(opts.get(), ctx);

  db::Collection coll = ctx.Client->GetDbCollection(param.Db, param.CollectName);
  auto lease = coll.Open();
  // Declared after the lease, so that it is destroyed first, while the lease is still held.
  Cursor cursor(mongoc_collection_find_with_opts(lease.Raw(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    // The document belongs to the cursor, so it is decoded before the cursor moves on or goes
    // away.
    if (Error e = decode(doc)) return {false, e};
    return {true, {}};
  }
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on a failure; this check tells "no match"
  // from a failed query.
  if (mongoc_cursor_error(cursor.get(), &error)) return {false, ClientError("find", error)};
  return {false, {}};
}

Error FindMany(const RepoSession& ctx, const PageSearchOptions& para, const Decode& decode) {
  if (Error e = Check(ctx)) return e;
  BsonPtr filter = DropEmptyFilter(para.Query);
  BsonPtr opts = comm::NewBson();
  if (para.Size > 0) {
    int64_t skip = 0;
    // Page 3 of size 20 skips (3 - 1) * 20 = 40 documents. A product beyond int64_t is refused
    // here instead of wrapping to some other page.
    if (__builtin_sub_overflow(para.Page, 1, &skip) || __builtin_mul_overflow(skip, para.Size, &skip))
      return Error("repo: page " + std::to_string(para.Page) + " of size " + std::to_string(para.Size) +
                   " is out of range");
    BSON_APPEND_INT64(opts.get(), "limit", para.Size);
    BSON_APPEND_INT64(opts.get(), "skip", skip);
  }
  if (!para.Sort.empty()) {
    bson_t child;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &child);
    comm::BsonAppend(&child, para.Sort);
    bson_append_document_end(opts.get(), &child);
  }
  AppendProjection(opts.get(), para.Project);
  AppendMaxTime(opts.get(), ctx);

  db::Collection coll = ctx.Client->GetDbCollection(para.Db, para.CollectName);
  auto lease = coll.Open();
  Cursor cursor(mongoc_collection_find_with_opts(lease.Raw(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  bool any = false;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    any = true;
    // Documents decoded before an error have already reached the callback, so a caller that wants
    // all or nothing must collect them aside, as RepoDocsSearch does.
    if (Error e = decode(doc)) return e;
    // Destroying the cursor unfinished kills it on the server.
    if (ctx.Ctx && ctx.Ctx->Done()) return Error(ctx.Ctx->Reason());
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return ClientError("find", error);
  // Ends the find before the same lease is used for the index work.
  cursor.reset();
  if (any) coll.EnsureIndexes(lease);  // reads make no collection that was not there
  return {};
}

}  // namespace detail

void SetClientErrorHook(void (*hook)(std::string_view operation)) { g_error_hook.store(hook); }

comm::Result<int64_t> RepoDbCountDoc(const RepoSession& ctx, std::string_view db, std::string_view collectionName,
                                     const Map& query) {
  if (Error e = Check(ctx)) return {0, e};
  BsonPtr filter = DropEmptyFilter(query);
  BsonPtr opts = comm::NewBson();
  AppendMaxTime(opts.get(), ctx);
  db::Collection coll = ctx.Client->GetDbCollection(db, collectionName);
  auto lease = coll.Open();
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(lease.Raw(), filter.get(), opts.get(), nullptr, nullptr, &error);
  // The driver reports failure as a negative count; 0 is a valid answer.
  if (n < 0) return {0, ClientError("count", error)};
  if (n > 0) coll.EnsureIndexes(lease);
  return {n, {}};
}

}  // namespace repo
