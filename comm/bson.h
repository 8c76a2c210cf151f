/*
 * Turns records into BSON documents and back through two overload sets, Append and Read, picked at
 * compile time by the type of each member. ToBson makes an owned document and AppendFields walks
 * the field table, skipping members that IsZero calls zero and recursing into nested lists, maps
 * and records. BsonRead walks the document instead, and ReadFields looks each key up in the same
 * table. Append writes straight into the parent's buffer through a child handle, while Read hands
 * an Error up along with the path of keys that led to it.
 */
#pragma once

// BSON both ways, driven by the same field table as JSON (comm/json.h).
//
// Writing a record: BSON keys as listed (empty: the lower-cased field name),
// zero values left out, integers as 32-bit when they fit and 64-bit
// otherwise, times as UTC datetimes cut to milliseconds, object ids as oids.
// Reading a record: the record is reset first, so a missing key leaves its
// zero value; integers of either width (and whole doubles) are accepted;
// null gives the zero value; unknown keys are ignored; a value of the wrong
// type is an error naming the key.
//
// BsonValue is the generic value of queries: a filter value is always one of
// its alternatives, so no text can turn into an operator.

#include <bson/bson.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "comm/error.h"
#include "comm/json.h"
#include "comm/object_id.h"
#include "comm/time.h"

namespace comm {

// Declared ahead so that the two aliases can name it; the class then holds both in its own
// variant, which is what lets values nest.
class BsonValue;
using BsonArray = std::vector<BsonValue>;
using BsonMap = std::map<std::string, BsonValue, std::less<>>;

class BsonValue {
 public:
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, ObjectId, Time, BsonArray, BsonMap>;

  // Holds std::monostate, the first alternative, so a default value is null.
  BsonValue() = default;
  BsonValue(std::nullptr_t) {}
  BsonValue(bool b) : v_(b) {}
  // Takes the integers that surely fit int64_t: signed ones of any width and unsigned ones under
  // eight bytes. A uint64_t must be cast by the caller. Leaving bool out keeps true a boolean
  // instead of the number 1.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && (std::is_signed_v<I> || sizeof(I) < 8))
  BsonValue(I i) : v_(static_cast<int64_t>(i)) {}
  BsonValue(double d) : v_(d) {}
  // Without this overload a string literal would turn into a bool, since the built-in pointer
  // conversion beats the one to std::string. The pointer must not be null.
  BsonValue(const char* s) : v_(std::string(s)) {}
  BsonValue(std::string s) : v_(std::move(s)) {}
  BsonValue(std::string_view s) : v_(std::string(s)) {}
  BsonValue(const ObjectId& id) : v_(id) {}
  BsonValue(const Time& t) : v_(t) {}
  BsonValue(BsonArray a) : v_(std::move(a)) {}
  BsonValue(BsonMap m) : v_(std::move(m)) {}

  const Variant& Get() const { return v_; }
  // Null when another alternative is held. T has to be one of the alternatives exactly, so
  // integers are asked for as int64_t. The pointer looks into this value and lasts until it is
  // changed or destroyed.
  template <class T>
  const T* As() const { return std::get_if<T>(&v_); }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

  friend bool operator==(const BsonValue& a, const BsonValue& b);

 private:
  Variant v_;
};

// An ordered document, such as a sort order.
using BsonDoc = std::vector<std::pair<std::string, BsonValue>>;

// An owned document on the heap.
class BsonPtr {
 public:
  // Takes ownership, so doc must be one that bson_destroy may free, and nobody else may free it.
  explicit BsonPtr(bson_t* doc) : doc_(doc) {}
  BsonPtr(BsonPtr&& o) noexcept : doc_(std::exchange(o.doc_, nullptr)) {}
  // The swap leaves the old document with o, whose destructor frees it; moving an object onto
  // itself changes nothing.
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    std::swap(doc_, o.doc_);
    return *this;
  }
  ~BsonPtr() {
    if (doc_) bson_destroy(doc_);
  }
  // Lends the pointer without giving it up; null after the object has been moved from.
  bson_t* get() const { return doc_; }

 private:
  bson_t* doc_;
};
inline BsonPtr NewBson() { return BsonPtr(bson_new()); }

ObjectId FromOid(const bson_oid_t* oid);
bson_oid_t ToOid(const ObjectId& id);

// ---- writing ---------------------------------------------------------------

// Query values: written as they are, nothing left out.
void BsonAppendValue(bson_t* doc, std::string_view key, const BsonValue& v);
void BsonAppend(bson_t* doc, const BsonMap& m);
// Keeps the order of the pairs. A BsonMap iterates sorted by key, so it cannot express an order
// that matters, such as sorting by one field before another.
void BsonAppend(bson_t* doc, const BsonDoc& d);

namespace bson_detail {

std::string LowerKey(std::string_view name);
// Whether key is name with its ASCII capitals lowered.
bool IsLowered(std::string_view name, std::string_view key);

// Must agree with the key AppendFields writes: a listed name is compared exactly, an empty one
// falls back to the lowered field name. A field UserId without a listed name thus matches userid
// but not UserId.
template <class F>
bool KeyIs(const F& f, std::string_view key) {
  return f.bson.empty() ? IsLowered(f.name, key) : f.bson == key;
}

// The IsZero overloads decide which members AppendFields leaves out of a record; elements of lists
// and maps are not put to this test.
inline bool IsZero(const std::string& v) { return v.empty(); }
inline bool IsZero(bool v) { return !v; }
template <class T>
  requires std::is_arithmetic_v<T>
bool IsZero(T v) { return v == 0; }
inline bool IsZero(const Time& v) { return v.IsZero(); }
inline bool IsZero(const ObjectId& v) { return v.IsZero(); }
inline bool IsZero(const BsonValue& v) { return v.IsNull(); }
template <class T>
bool IsZero(const std::vector<T>& v) { return v.empty(); }
template <class V>
bool IsZero(const std::map<std::string, V, std::less<>>& v) { return v.empty(); }
template <class V>
bool IsZero(const std::map<std::string, V>& v) { return v.empty(); }
// Looks at the pointer alone, so a pointer to a zero value is still written, unlike an optional
// holding one.
template <class T>
bool IsZero(const std::shared_ptr<T>& v) { return !v; }
template <class T>
bool IsZero(const std::optional<T>& v);
template <Record T>
bool IsZero(const T&) { return false; }  // an embedded record by value is always written
// An optional that holds a zero counts as zero too. A member set to 0 is left out and after
// reading is back at its default, so a stored 0 and an empty optional cannot be told apart.
template <class T>
bool IsZero(const std::optional<T>& v) { return !v || IsZero(*v); }

void AppendInt(bson_t* doc, std::string_view key, int64_t v);
// The view need not end in a zero byte, so pass L(key) along with it; libbson then takes the
// length instead of looking for the end.
inline const char* K(std::string_view key) { return key.data(); }
inline int L(std::string_view key) { return static_cast<int>(key.size()); }

// Passing the length keeps zero bytes inside v as part of the value.
inline void Append(bson_t* doc, std::string_view key, const std::string& v) {
  bson_append_utf8(doc, K(key), L(key), v.data(), static_cast<int>(v.size()));
}
inline void Append(bson_t* doc, std::string_view key, bool v) { bson_append_bool(doc, K(key), L(key), v); }
template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
void Append(bson_t* doc, std::string_view key, T v) { AppendInt(doc, key, v); }
template <class T>
  requires std::is_floating_point_v<T>
void Append(bson_t* doc, std::string_view key, T v) { bson_append_double(doc, K(key), L(key), v); }
void Append(bson_t* doc, std::string_view key, const Time& v);
void Append(bson_t* doc, std::string_view key, const ObjectId& v);
inline void Append(bson_t* doc, std::string_view key, const BsonValue& v) { BsonAppendValue(doc, key, v); }

// Declared before their bodies so that they can call one another for types such as a list of maps
// of records. Lookup by argument type would not search bson_detail, so an overload that is not
// declared by this point would not be found.
template <class T>
void Append(bson_t* doc, std::string_view key, const std::vector<T>& v);
template <class V>
void Append(bson_t* doc, std::string_view key, const std::map<std::string, V>& v);
template <class V>
void Append(bson_t* doc, std::string_view key, const std::map<std::string, V, std::less<>>& v);
template <class T>
void Append(bson_t* doc, std::string_view key, const std::optional<T>& v);
template <class T>
void Append(bson_t* doc, std::string_view key, const std::shared_ptr<T>& v);
template <Record T>
void Append(bson_t* doc, std::string_view key, const T& v);
template <Record T>
void AppendFields(bson_t* doc, const T& v);

template <class T>
void Append(bson_t* doc, std::string_view key, const std::vector<T>& v) {
  bson_t child;
  // The child writes into doc's own buffer, so doc must not be appended to until the matching end
  // call has fixed up the lengths.
  bson_append_array_begin(doc, K(key), L(key), &child);
  for (size_t i = 0; i < v.size(); ++i) {
    const char* ikey;
    char buf[16];
    // BSON arrays are documents keyed by decimal index: element 12 gets the key "12" with n = 2.
    // ikey may point at a constant of the library or into buf, so buf has to outlive the Append
    // below.
    size_t n = bson_uint32_to_string(static_cast<uint32_t>(i), &ikey, buf, sizeof buf);
    // Zero elements are written as well; leaving one out would break the run of indexes and lose
    // its position.
    Append(&child, std::string_view(ikey, n), v[i]);
  }
  bson_append_array_end(doc, &child);
}
// Shared by both map types. Entries with zero values are kept, because the presence of the key
// carries meaning.
template <class M>
void AppendMap(bson_t* doc, std::string_view key, const M& v) {
  bson_t child;
  bson_append_document_begin(doc, K(key), L(key), &child);
  for (const auto& [k, e] : v) Append(&child, k, e);
  bson_append_document_end(doc, &child);
}
template <class V>
void Append(bson_t* doc, std::string_view key, const std::map<std::string, V>& v) { AppendMap(doc, key, v); }
template <class V>
void Append(bson_t* doc, std::string_view key, const std::map<std::string, V, std::less<>>& v) {
  AppendMap(doc, key, v);
}
template <class T>
void Append(bson_t* doc, std::string_view key, const std::optional<T>& v) {
  // In a record AppendFields has already dropped an empty optional; the null is for places like
  // list elements, which must keep their position.
  if (v) Append(doc, key, *v); else bson_append_null(doc, K(key), L(key));
}
template <class T>
void Append(bson_t* doc, std::string_view key, const std::shared_ptr<T>& v) {
  if (v) Append(doc, key, *v); else bson_append_null(doc, K(key), L(key));
}
template <Record T>
void Append(bson_t* doc, std::string_view key, const T& v) {
  bson_t child;
  bson_append_document_begin(doc, K(key), L(key), &child);
  AppendFields(&child, v);
  bson_append_document_end(doc, &child);
}
// Each field runs in a lambda called on the spot, so its return skips that one field and the fold
// goes on in table order.
template <Record T>
void AppendFields(bson_t* doc, const T& v) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if (IsZero(m)) return;
              if (f.bson.empty()) {
                // The temporary string from LowerKey lives until the whole call has ended, so the
                // pointer taken from it stays valid while libbson copies the key.
                Append(doc, LowerKey(f.name), m);
              } else {
                Append(doc, f.bson, m);
              }
            }(),
            ...);
      },
      T::Fields());
}

}  // namespace bson_detail

// Appends the record's fields to doc by its field table.
template <Record T>
void BsonAppend(bson_t* doc, const T& v) {
  // Opens no subdocument: the fields land beside whatever doc already holds.
  bson_detail::AppendFields(doc, v);
}

// A new document holding v.
template <class T>
BsonPtr ToBson(const T& v) {
  // T may be a record, a BsonMap or a BsonDoc, whichever BsonAppend overload fits.
  BsonPtr doc = NewBson();
  BsonAppend(doc.get(), v);
  return doc;
}

// ---- reading ---------------------------------------------------------------

namespace bson_detail {

// "error decoding key <path>: cannot decode <bson type> into <want>"
Error TypeError(const bson_iter_t* it, std::string_view want, const std::string& path);
std::string SubPath(const std::string& path, std::string_view key);

Error Read(const bson_iter_t* it, std::string& out, const std::string& path);
Error Read(const bson_iter_t* it, bool& out, const std::string& path);
Error Read(const bson_iter_t* it, double& out, const std::string& path);
Error Read(const bson_iter_t* it, Time& out, const std::string& path);
Error Read(const bson_iter_t* it, ObjectId& out, const std::string& path);
Error Read(const bson_iter_t* it, BsonValue& out, const std::string& path);
Error ReadInt(const bson_iter_t* it, int64_t& out, int64_t min, int64_t max, const std::string& path);

// Hands T's limits to ReadInt, such as -128 and 127 for int8_t, so that a number within them
// survives the cast back. On an error out keeps its value.
template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
Error Read(const bson_iter_t* it, T& out, const std::string& path) {
  int64_t x = 0;
  Error e = ReadInt(it, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), path);
  if (!e) out = static_cast<T>(x);
  return e;
}
inline Error Read(const bson_iter_t* it, float& out, const std::string& path) {
  double d = 0;
  Error e = Read(it, d, path);
  if (!e) out = static_cast<float>(d);
  return e;
}

template <class T>
Error Read(const bson_iter_t* it, std::vector<T>& out, const std::string& path);
template <class V>
Error Read(const bson_iter_t* it, std::map<std::string, V>& out, const std::string& path);
template <class V>
Error Read(const bson_iter_t* it, std::map<std::string, V, std::less<>>& out, const std::string& path);
template <class T>
Error Read(const bson_iter_t* it, std::optional<T>& out, const std::string& path);
template <class T>
Error Read(const bson_iter_t* it, std::shared_ptr<T>& out, const std::string& path);
template <Record T>
Error Read(const bson_iter_t* it, T& out, const std::string& path);
template <Record T>
Error ReadFields(bson_iter_t* it, T& out, const std::string& path);

// Collects into a separate list and moves it over at the end, so an error in the middle leaves out
// as it was.
template <class T>
Error Read(const bson_iter_t* it, std::vector<T>& out, const std::string& path) {
  if (bson_iter_type(it) == BSON_TYPE_NULL) {
    out.clear();
    return {};
  }
  if (bson_iter_type(it) != BSON_TYPE_ARRAY) return TypeError(it, "a list", path);
  bson_iter_t child;
  bson_iter_recurse(it, &child);
  std::vector<T> items;
  while (bson_iter_next(&child)) {
    items.emplace_back();
    // The element is built first and filled in place. Its index key serves only the path; the
    // position comes from the order in the document.
    if (Error e = Read(&child, items.back(), SubPath(path, bson_iter_key(&child)))) return e;
  }
  out = std::move(items);
  return {};
}
template <class M>
Error ReadMap(const bson_iter_t* it, M& out, const std::string& path) {
  if (bson_iter_type(it) == BSON_TYPE_NULL) {
    out.clear();
    return {};
  }
  if (bson_iter_type(it) != BSON_TYPE_DOCUMENT) return TypeError(it, "a map", path);
  bson_iter_t child;
  bson_iter_recurse(it, &child);
  M items;
  while (bson_iter_next(&child)) {
    std::string key(bson_iter_key(&child), bson_iter_key_len(&child));
    // Indexing creates the entry, or finds it again when the document repeats a key; the later
    // value is then read over the earlier one.
    if (Error e = Read(&child, items[key], SubPath(path, key))) return e;
  }
  out = std::move(items);
  return {};
}
template <class V>
Error Read(const bson_iter_t* it, std::map<std::string, V>& out, const std::string& path) {
  return ReadMap(it, out, path);
}
template <class V>
Error Read(const bson_iter_t* it, std::map<std::string, V, std::less<>>& out, const std::string& path) {
  return ReadMap(it, out, path);
}
template <class T>
Error Read(const bson_iter_t* it, std::optional<T>& out, const std::string& path) {
  if (bson_iter_type(it) == BSON_TYPE_NULL) {
    out.reset();
    return {};
  }
  // Read into a fresh value so that a failure leaves out untouched.
  T value{};
  if (Error e = Read(it, value, path)) return e;
  out = std::move(value);
  return {};
}
template <class T>
Error Read(const bson_iter_t* it, std::shared_ptr<T>& out, const std::string& path) {
  if (bson_iter_type(it) == BSON_TYPE_NULL) {
    out.reset();
    return {};
  }
  // A new object is made instead of filling the old one, so other holders of the old pointer see
  // no change.
  auto value = std::make_shared<T>();
  if (Error e = Read(it, *value, path)) return e;
  out = std::move(value);
  return {};
}
template <Record T>
Error Read(const bson_iter_t* it, T& out, const std::string& path) {
  // The reset comes before the type check, so unlike the containers a record does not keep its old
  // content when reading fails.
  out = T{};
  if (bson_iter_type(it) == BSON_TYPE_NULL) return {};
  if (bson_iter_type(it) != BSON_TYPE_DOCUMENT) return TypeError(it, "a record", path);
  bson_iter_t child;
  bson_iter_recurse(it, &child);
  return ReadFields(&child, out, path);
}
// Moves the caller's iterator to the end of the document or to the first failing key. Fields read
// before an error stay set in out.
template <Record T>
Error ReadFields(bson_iter_t* it, T& out, const std::string& path) {
  while (bson_iter_next(it)) {
    // Points into the document at the current element, so it must not be used after the next step
    // of the iterator.
    std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
    Error err;
    bool done = false;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // The first matching table entry takes the value, and done turns the remaining
                // entries into no-ops for this key. When none matches, err stays empty and the
                // loop moves on.
                if (done || !KeyIs(f, key)) return;
                done = true;
                err = Read(it, out.*(f.member), SubPath(path, key));
              }(),
              ...);
        },
        T::Fields());
    if (err) return err;
  }
  return {};
}

}  // namespace bson_detail

// Decodes doc into out by the record's field table; out is reset first.
template <Record T>
Error BsonRead(const bson_t* doc, T& out) {
  out = T{};
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error("bson: invalid document");
  return bson_detail::ReadFields(&it, out, "");
}
// Decodes any document into a generic map.
Error BsonRead(const bson_t* doc, BsonMap& out);

}  // namespace comm
