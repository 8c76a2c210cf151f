#pragma once

// The four repository operations. Each resolves its collection through
// GetDbCollection (empty database name: the default database), sends one
// request, and hands every client error back unchanged. Filters are built
// from typed values only: keys come from code, and a text value stays text.

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comm/bson.h"
#include "comm/context.h"
#include "comm/error.h"
#include "db/db.h"

namespace repo {

using Map = comm::BsonMap;

struct RepoSession {
  comm::ContextPtr Ctx;  // a cancelled context fails the operation before it is sent
  std::shared_ptr<db::MongoDB> Client;
};

struct DocSearchOptions {
  std::string Db;
  std::string CollectName;
  Map Query;
  std::vector<std::string> Project;  // empty: whole documents
  comm::BsonDoc Sort;                // carried, not applied
};

struct PageSearchOptions {
  std::string Db;
  std::string CollectName;
  int64_t Page = 0;  // from 1; used only when Size > 0
  int64_t Size = 0;  // 0 or less: no paging
  Map Query;
  std::vector<std::string> Project;  // empty: whole documents
  comm::BsonDoc Sort;                // empty: natural order
};

// Filter of RepoSeachDoc: a textual "_id" becomes an ObjectID (all zeros when
// it is not 24 hex digits); everything else is copied.
comm::BsonPtr SeachFilter(const Map& query);
// Filter of RepoDbCountDoc and RepoDocsSearch: entries whose value is empty
// text are left out; nothing is converted.
comm::BsonPtr DropEmptyFilter(const Map& query);

namespace detail {
struct Decode {
  virtual comm::Error operator()(const bson_t* doc) const = 0;
};
template <class F>
struct DecodeWith final : Decode {
  explicit DecodeWith(F f) : f(std::move(f)) {}
  comm::Error operator()(const bson_t* doc) const override { return f(doc); }
  F f;
};
comm::Result<std::string> InsertOne(const RepoSession& ctx, std::string_view db, std::string_view collect,
                                    const bson_t* doc);
comm::Result<bool> FindOne(const RepoSession& ctx, const DocSearchOptions& param, const Decode& decode);
comm::Error FindMany(const RepoSession& ctx, const PageSearchOptions& para, const Decode& decode);
}  // namespace detail

// The error of a client operation that failed; reported to the hook below.
comm::Error ClientError(std::string_view operation, const bson_error_t& e);

// Called with the operation ("insert", "find", "count") whenever the client
// reports an error for one; nullptr: none.
void SetClientErrorHook(void (*hook)(std::string_view operation));

// Inserts doc; returns the id as 24 lowercase hex digits (generated when doc
// has no "_id"), or empty text and the error.
template <class T>
comm::Result<std::string> RepoDbAddDoc(const RepoSession& ctx, std::string_view dbName, std::string_view collectName,
                                       const T& doc) {
  comm::BsonPtr b = comm::ToBson(doc);
  return detail::InsertOne(ctx, dbName, collectName, b.get());
}

// Finds one document and decodes it into v. No match: found = false, no error.
template <class T>
comm::Result<bool> RepoSeachDoc(const RepoSession& ctx, const DocSearchOptions& param, T& v) {
  return detail::FindOne(ctx, param, detail::DecodeWith([&](const bson_t* doc) { return comm::BsonRead(doc, v); }));
}

// Counts the matching documents; 0 on error.
comm::Result<int64_t> RepoDbCountDoc(const RepoSession& ctx, std::string_view db, std::string_view collectionName,
                                     const Map& query = {});

// Finds the matching documents in the store's order. On any error out is left
// as it was; on success it holds exactly the documents found.
template <class T>
comm::Error RepoDocsSearch(const RepoSession& ctx, const PageSearchOptions& para, std::vector<T>& out) {
  std::vector<T> found;
  comm::Error err = detail::FindMany(ctx, para, detail::DecodeWith([&](const bson_t* doc) {
                                       found.emplace_back();
                                       return comm::BsonRead(doc, found.back());
                                     }));
  if (err) return err;
  out = std::move(found);
  return {};
}

// Finds the matching documents like RepoDocsSearch, but hands each document
// to each(doc) as it comes off the cursor (valid only during the call); the
// first error, of the client or of each, ends the search and is returned.
template <class F>
comm::Error RepoDocsEach(const RepoSession& ctx, const PageSearchOptions& para, F each) {
  return detail::FindMany(ctx, para, detail::DecodeWith(std::move(each)));
}

}  // namespace repo
