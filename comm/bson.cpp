/*
 * Converts between BSON and the program's own types. Writing goes from a map or document through
 * BsonAppendValue, which picks the Append for the type a value holds; reading goes from BsonRead
 * through the Read overloads, which choose by the type stored at the iterator. A stored null reads
 * as the target's empty or zero value, and a type that does not fit gives an error naming the key
 * and both types. Embedded documents and arrays are read by recursion.
 */
#include "comm/bson.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace comm {

bool operator==(const BsonValue& a, const BsonValue& b) { return a.v_ == b.v_; }

// Copies the 12 bytes, so the result does not depend on the document the pointer leads into. oid
// must not be null.
ObjectId FromOid(const bson_oid_t* oid) {
  ObjectId id;
  std::copy(oid->bytes, oid->bytes + 12, id.bytes.begin());
  return id;
}

bson_oid_t ToOid(const ObjectId& id) {
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, id.bytes.data());
  return oid;
}

namespace bson_detail {

// Changes ASCII letters alone, whatever the locale: "DefId" becomes "defid", and the bytes of
// other UTF-8 characters stay as they are.
std::string LowerKey(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Tells whether LowerKey(name) would equal key, without building that string. key must be lowered
// already: "DefId" matches "defid", but not "DefId".
bool IsLowered(std::string_view name, std::string_view key) {
  if (name.size() != key.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != key[i]) return false;
  }
  return true;
}

// Takes the narrowest type that fits: 2147483647 is written as a 32-bit integer, 2147483648 as a
// 64-bit one. ReadInt accepts both.
void AppendInt(bson_t* doc, std::string_view key, int64_t v) {
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    bson_append_int32(doc, K(key), L(key), static_cast<int32_t>(v));
  } else {
    bson_append_int64(doc, K(key), L(key), v);
  }
}

// A BSON date holds whole milliseconds, so finer parts of the time are lost on the way to the
// database.
void Append(bson_t* doc, std::string_view key, const Time& v) {
  bson_append_date_time(doc, K(key), L(key), v.TruncateToMillis().UnixMillis());
}

void Append(bson_t* doc, std::string_view key, const ObjectId& v) {
  bson_oid_t oid = ToOid(v);
  bson_append_oid(doc, K(key), L(key), &oid);
}

namespace {

std::string_view TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectID";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "UTC datetime";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    case BSON_TYPE_CODE: return "javascript";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "code with scope";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_DECIMAL128: return "128-bit decimal";
    case BSON_TYPE_MAXKEY: return "max key";
    case BSON_TYPE_MINKEY: return "min key";
    default: return "unknown type";
  }
}

}  // namespace

// Reads, for example, "error decoding key a.b: cannot decode string into an integer".
Error TypeError(const bson_iter_t* it, std::string_view want, const std::string& path) {
  return Error("error decoding key " + path + ": cannot decode " + std::string(TypeName(bson_iter_type(it))) +
               " into " + std::string(want));
}

// An empty path is the top level: "" and "b" give "b", while "a" and "b" give "a.b".
std::string SubPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p = path;
  p += '.';
  p += key;
  return p;
}

// Also takes an ObjectID, as its hex text. The string is copied by its stored length, so zero
// bytes inside it survive.
Error Read(const bson_iter_t* it, std::string& out, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: out.clear(); return {};
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(it, &n);
      out.assign(s, n);
      return {};
    }
    case BSON_TYPE_OID: out = FromOid(bson_iter_oid(it)).Hex(); return {};
    default: return TypeError(it, "a string", path);
  }
}

Error Read(const bson_iter_t* it, bool& out, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: out = false; return {};
    case BSON_TYPE_BOOL: out = bson_iter_bool(it); return {};
    default: return TypeError(it, "a boolean", path);
  }
}

// Integers are accepted too; a 64-bit one beyond 2^53 may be rounded to the nearest double.
Error Read(const bson_iter_t* it, double& out, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: out = 0; return {};
    case BSON_TYPE_DOUBLE: out = bson_iter_double(it); return {};
    case BSON_TYPE_INT32: out = bson_iter_int32(it); return {};
    case BSON_TYPE_INT64: out = static_cast<double>(bson_iter_int64(it)); return {};
    default: return TypeError(it, "a float", path);
  }
}

// Accepts either integer width and whole doubles, then checks the value against min and max: with
// a max of 127, 300 is an error and 100.0 gives 100. A null gives 0 without the range check. On an
// error out keeps its old value.
Error ReadInt(const bson_iter_t* it, int64_t& out, int64_t min, int64_t max, const std::string& path) {
  int64_t v = 0;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: out = 0; return {};
    case BSON_TYPE_INT32: v = bson_iter_int32(it); break;
    case BSON_TYPE_INT64: v = bson_iter_int64(it); break;
    case BSON_TYPE_DOUBLE: {
      // NaN fails the first test, as it differs from itself; infinity passes that one and fails
      // the range. The cast below is undefined for values outside the range.
      double d = bson_iter_double(it);
      // 2^63 itself does not fit, hence the strict upper bound.
      if (d != std::trunc(d) || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return Error("error decoding key " + path + ": double " + std::to_string(d) + " is not a whole integer");
      v = static_cast<int64_t>(d);
      break;
    }
    default: return TypeError(it, "an integer", path);
  }
  if (v < min || v > max)
    return Error("error decoding key " + path + ": " + std::to_string(v) + " overflows the integer field");
  out = v;
  return {};
}

Error Read(const bson_iter_t* it, Time& out, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: out = Time(); return {};
    case BSON_TYPE_DATE_TIME: out = Time::FromUnixMillis(bson_iter_date_time(it)); return {};
    default: return TypeError(it, "a time", path);
  }
}

Error Read(const bson_iter_t* it, ObjectId& out, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: out = ObjectId(); return {};
    case BSON_TYPE_OID: out = FromOid(bson_iter_oid(it)); return {};
    default: return TypeError(it, "an ObjectID", path);
  }
}

// Takes the type as stored instead of asking for one. Types without a case here, such as binary,
// regex or timestamp, are errors.
Error Read(const bson_iter_t* it, BsonValue& out, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: out = BsonValue(); return {};
    case BSON_TYPE_BOOL: out = bson_iter_bool(it); return {};
    case BSON_TYPE_INT32: out = bson_iter_int32(it); return {};
    case BSON_TYPE_INT64: out = bson_iter_int64(it); return {};
    case BSON_TYPE_DOUBLE: out = bson_iter_double(it); return {};
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(it, &n);
      out = std::string(s, n);
      return {};
    }
    case BSON_TYPE_OID: out = FromOid(bson_iter_oid(it)); return {};
    case BSON_TYPE_DATE_TIME: out = Time::FromUnixMillis(bson_iter_date_time(it)); return {};
    case BSON_TYPE_DOCUMENT: {
      // Filled apart from out, so an error deep inside the embedded document leaves out as it was.
      BsonMap m;
      if (Error e = Read(it, m, path)) return e;
      out = std::move(m);
      return {};
    }
    case BSON_TYPE_ARRAY: {
      BsonArray a;
      if (Error e = Read(it, a, path)) return e;
      out = std::move(a);
      return {};
    }
    default: return TypeError(it, "a query value", path);
  }
}

}  // namespace bson_detail

void BsonAppendValue(bson_t* doc, std::string_view key, const BsonValue& v) {
  using namespace bson_detail;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // The empty value is written as an explicit null, so its key is still present in the
        // document.
        if constexpr (std::is_same_v<X, std::monostate>) {
          bson_append_null(doc, K(key), L(key));
        } else {
          Append(doc, key, x);
        }
      },
      v.Get());
}

// Adds to whatever doc already holds and does not look for equal keys: a key that is there already
// ends up in the document twice.
void BsonAppend(bson_t* doc, const BsonMap& m) {
  for (const auto& [k, v] : m) BsonAppendValue(doc, k, v);
}

void BsonAppend(bson_t* doc, const BsonDoc& d) {
  for (const auto& [k, v] : d) BsonAppendValue(doc, k, v);
}

// Replaces what out held. Reading stops at the first value that does not fit, and out then keeps
// the keys read so far plus an entry for the failing one, so its content is of use only on
// success. A key that occurs twice keeps the later value.
Error BsonRead(const bson_t* doc, BsonMap& out) {
  out.clear();
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error("bson: invalid document");
  while (bson_iter_next(&it)) {
    std::string key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (Error e = bson_detail::Read(&it, out[key], key)) return e;
  }
  return {};
}

}  // namespace comm
