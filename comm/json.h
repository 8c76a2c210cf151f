#pragma once

// The one JSON writer and record codec of the code base.
//
// Writing: record fields in declaration order, map keys sorted, every field
// written, "<", ">" and "&" escaped, invalid UTF-8 replaced by U+FFFD, floats
// in their shortest round-trip form, times in RFC 3339, object ids as hex.
// Reading (Boost.JSON underneath): keys matched exactly first, then without
// regard to case; unknown keys ignored; null leaves a value unchanged; a value
// of the wrong type is an error, but decoding goes on and the first error is
// returned.

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "comm/error.h"
#include "comm/object_id.h"
#include "comm/time.h"

namespace comm {

// One field of a record: its name, JSON key and BSON key (empty: the
// lower-cased name) and the member it maps to.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  std::string_view json;
  std::string_view bson;
  std::string_view JsonKey() const { return json.empty() ? name : json; }
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view name, M T::*member, std::string_view json = {}, std::string_view bson = {}) {
  return Field<T, M>{name, member, json, bson};
}

// A record declares `static constexpr auto Fields() { return std::tuple{F(...), ...}; }`
// and `static constexpr std::string_view kTypeName = "pkg.Name";`.
template <class T>
concept Record = requires { T::Fields(); };

// Bytes travel in JSON as a Base64 string.
using Bytes = std::vector<uint8_t>;

std::string Base64Encode(const uint8_t* data, size_t size);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
Result<Bytes> Base64Decode(std::string_view text);

class JsonWriter {
 public:
  // html_escape: write "<", ">", "&" as \u003c, \u003e, \u0026.
  explicit JsonWriter(std::string& out, bool html_escape = true) : out_(out), html_(html_escape) {}

  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Uint(uint64_t v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Float(double v);
  void Float32(float v);  // shortest form of the 32-bit value
  void String(std::string_view s);
  void Raw(std::string_view json) { out_ += json; }
  // A hint that about n more bytes will follow: the text grows once rather
  // than by doubling (pages of a large reserve are resident only once written).
  // With a sink the text never holds much more than its threshold.
  void Reserve(size_t n) { out_.reserve(out_.size() + std::min(n, reserve_cap_)); }
  // From now on, whenever the text has reached `threshold` bytes at the start
  // of an array element, hands it to `sink` (which may take its contents)
  // and goes on with an empty text: the pieces joined are the whole text.
  // After a value could not be written, pieces are dropped instead.
  using Sink = std::function<void(std::string& text)>;
  void FlushTo(Sink sink, size_t threshold);
  void BeginObject() { out_ += '{'; first_ = true; }
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    String(key);
    out_ += ':';
  }
  void EndObject() { out_ += '}'; first_ = false; }
  void BeginArray() { out_ += '['; first_ = true; }
  void Element() {
    if (out_.size() >= flush_at_) Flush();
    if (!first_) out_ += ',';
    first_ = false;
  }
  void EndArray() { out_ += ']'; first_ = false; }

  // Set when a value cannot be written (NaN or infinity); the text is then unusable.
  const Error& Err() const { return err_; }

 private:
  void Flush();

  std::string& out_;
  bool html_;
  bool first_ = true;
  size_t flush_at_ = SIZE_MAX;
  size_t reserve_cap_ = SIZE_MAX;
  Sink sink_;
  Error err_;
};

// JSON string literal of s with the writer's rules.
void AppendJsonString(std::string& out, std::string_view s, bool html_escape = true);

// ---- writing values --------------------------------------------------------

inline void WriteJson(JsonWriter& w, const std::string& v) { w.String(v); }
inline void WriteJson(JsonWriter& w, std::string_view v) { w.String(v); }
inline void WriteJson(JsonWriter& w, const char* v) { w.String(v); }
inline void WriteJson(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteJson(JsonWriter& w, const Time& v) {
  char buf[Time::kMaxRFC3339Nano];
  w.String(std::string_view(buf, v.FormatRFC3339NanoTo(buf)));
}
inline void WriteJson(JsonWriter& w, const ObjectId& v) { w.String(v.Hex()); }
inline void WriteJson(JsonWriter& w, Duration v) { w.Int(v.count()); }
inline void WriteJson(JsonWriter& w, std::nullptr_t) { w.Null(); }
void WriteJson(JsonWriter& w, const boost::json::value& v);
inline void WriteJson(JsonWriter& w, const Bytes& v) { w.String(Base64Encode(v.data(), v.size())); }

template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
void WriteJson(JsonWriter& w, T v) {
  if constexpr (std::is_same_v<T, float>) {
    w.Float32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(static_cast<double>(v));
  } else if constexpr (std::is_signed_v<T>) {
    w.Int(v);
  } else {
    w.Uint(v);
  }
}

template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& v);
template <class T>
void WriteJson(JsonWriter& w, const std::optional<T>& v);
template <class T>
void WriteJson(JsonWriter& w, const std::shared_ptr<T>& v);
template <class V>
void WriteJson(JsonWriter& w, const std::map<std::string, V>& v);
template <Record T>
void WriteJson(JsonWriter& w, const T& v);

template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) {
    w.Element();
    WriteJson(w, e);
  }
  w.EndArray();
}
template <class T>
void WriteJson(JsonWriter& w, const std::optional<T>& v) {
  if (v) WriteJson(w, *v); else w.Null();
}
template <class T>
void WriteJson(JsonWriter& w, const std::shared_ptr<T>& v) {
  if (v) WriteJson(w, *v); else w.Null();
}
template <class V>
void WriteJson(JsonWriter& w, const std::map<std::string, V>& v) {
  w.BeginObject();
  for (const auto& [k, e] : v) {
    w.Key(k);
    WriteJson(w, e);
  }
  w.EndObject();
}
template <Record T>
void WriteJson(JsonWriter& w, const T& v) {
  w.BeginObject();
  std::apply([&](const auto&... f) { ((w.Key(f.JsonKey()), WriteJson(w, v.*(f.member))), ...); }, T::Fields());
  w.EndObject();
}

// The JSON text of a value, and the error when it cannot be written.
template <class T>
Result<std::string> ToJson(const T& v) {
  std::string out;
  JsonWriter w(out);
  WriteJson(w, v);
  if (w.Err()) return {{}, w.Err()};
  return {std::move(out), {}};
}

// ---- reading values --------------------------------------------------------

struct JsonPath {
  std::string_view type;   // enclosing record type, for messages
  std::string_view field;  // field name
};

Error JsonTypeError(const boost::json::value& v, std::string_view want, const JsonPath& at);

Error ReadJson(const boost::json::value& v, std::string& out, const JsonPath& at);
Error ReadJson(const boost::json::value& v, bool& out, const JsonPath& at);
Error ReadJson(const boost::json::value& v, double& out, const JsonPath& at);
Error ReadJson(const boost::json::value& v, float& out, const JsonPath& at);
Error ReadJson(const boost::json::value& v, Time& out, const JsonPath& at);
Error ReadJson(const boost::json::value& v, ObjectId& out, const JsonPath& at);
Error ReadJson(const boost::json::value& v, Duration& out, const JsonPath& at);
Error ReadJson(const boost::json::value& v, boost::json::value& out, const JsonPath& at);
Error ReadJson(const boost::json::value& v, Bytes& out, const JsonPath& at);
Error ReadJsonInt(const boost::json::value& v, int64_t& out, int64_t min, int64_t max, std::string_view want,
                  const JsonPath& at);
Error ReadJsonUint(const boost::json::value& v, uint64_t& out, uint64_t max, std::string_view want,
                   const JsonPath& at);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Error ReadJson(const boost::json::value& v, T& out, const JsonPath& at) {
  if (v.is_null()) return {};
  if constexpr (std::is_signed_v<T>) {
    int64_t x = out;
    Error e = ReadJsonInt(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                          sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int32" : sizeof(T) == 2 ? "int16" : "int8", at);
    if (!e) out = static_cast<T>(x);
    return e;
  } else {
    uint64_t x = out;
    Error e = ReadJsonUint(v, x, std::numeric_limits<T>::max(),
                           sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8", at);
    if (!e) out = static_cast<T>(x);
    return e;
  }
}

template <class T>
Error ReadJson(const boost::json::value& v, std::vector<T>& out, const JsonPath& at);
template <class T>
Error ReadJson(const boost::json::value& v, std::optional<T>& out, const JsonPath& at);
template <class T>
Error ReadJson(const boost::json::value& v, std::shared_ptr<T>& out, const JsonPath& at);
template <class V>
Error ReadJson(const boost::json::value& v, std::map<std::string, V>& out, const JsonPath& at);
template <Record T>
Error ReadJson(const boost::json::value& v, T& out, const JsonPath& at);

template <class T>
Error ReadJson(const boost::json::value& v, std::vector<T>& out, const JsonPath& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return JsonTypeError(v, "array", at);
  Error first;
  std::vector<T> items(v.as_array().size());
  for (size_t i = 0; i < items.size(); ++i) {
    Error e = ReadJson(v.as_array()[i], items[i], at);
    if (e && !first) first = e;
  }
  out = std::move(items);
  return first;
}
template <class T>
Error ReadJson(const boost::json::value& v, std::optional<T>& out, const JsonPath& at) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return ReadJson(v, *out, at);
}
template <class T>
Error ReadJson(const boost::json::value& v, std::shared_ptr<T>& out, const JsonPath& at) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out = std::make_shared<T>();
  return ReadJson(v, *out, at);
}
template <class V>
Error ReadJson(const boost::json::value& v, std::map<std::string, V>& out, const JsonPath& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return JsonTypeError(v, "object", at);
  Error first;
  for (const auto& member : v.as_object()) {
    Error e = ReadJson(member.value(), out[std::string(member.key())], at);
    if (e && !first) first = e;
  }
  return first;
}

bool EqualFold(std::string_view a, std::string_view b);

template <Record T>
Error ReadJson(const boost::json::value& v, T& out, const JsonPath& at) {
  if (v.is_null()) return {};
  if (!v.is_object()) return JsonTypeError(v, "object", at);
  Error first;
  for (const auto& member : v.as_object()) {
    std::string_view key = member.key();
    bool done = false;
    auto try_field = [&](const auto& f, bool exact) {
      if (done) return;
      if (exact ? f.JsonKey() == key : EqualFold(f.JsonKey(), key)) {
        done = true;
        Error e = ReadJson(member.value(), out.*(f.member), JsonPath{T::kTypeName, f.name});
        if (e && !first) first = e;
      }
    };
    std::apply([&](const auto&... f) { (try_field(f, true), ...); }, T::Fields());
    std::apply([&](const auto&... f) { (try_field(f, false), ...); }, T::Fields());
  }
  return first;
}

// Parses text and decodes it into out; on a syntax error out is unchanged.
Result<boost::json::value> ParseJson(std::string_view text);

template <class T>
Error FromJson(std::string_view text, T& out) {
  auto [value, err] = ParseJson(text);
  if (err) return err;
  return ReadJson(value, out, JsonPath{});
}

}  // namespace comm
