#include "db/failure.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <array>

namespace db {
namespace {

// Server codes of requests that can never succeed as sent: BadValue,
// FailedToParse, TypeMismatch, InvalidBSON, InvalidNamespace,
// DocumentValidationFailure, BSONObjectTooLarge, DatabaseDifferCase.
constexpr std::array<uint32_t, 8> kRefusedByServer = {2, 9, 14, 22, 73, 121, 10334, 13297};

bool ServerRefused(uint32_t code) {
  return std::find(kRefusedByServer.begin(), kRefusedByServer.end(), code) != kRefusedByServer.end();
}

}  // namespace

Failure ClassifyFailure(const comm::Error& err) {
  auto from = err.From();
  if (!from) return Failure::kTransient;
  bool permanent = false;
  switch (from->domain) {
    // The server's own answers (commands, and write errors of an insert).
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_COLLECTION:
      permanent = ServerRefused(from->code);
      break;
    // Refused by the driver before sending.
    case MONGOC_ERROR_BSON:
      permanent = from->code == MONGOC_ERROR_BSON_INVALID;
      break;
    case MONGOC_ERROR_NAMESPACE:
      permanent = from->code == MONGOC_ERROR_NAMESPACE_INVALID;
      break;
    case MONGOC_ERROR_COMMAND:
      permanent = from->code == MONGOC_ERROR_COMMAND_INVALID_ARG;
      break;
    case MONGOC_ERROR_CLIENT:
      permanent = from->code == MONGOC_ERROR_CLIENT_TOO_BIG;
      break;
    default:
      break;
  }
  return permanent ? Failure::kPermanent : Failure::kTransient;
}

}  // namespace db
