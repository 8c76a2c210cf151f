/*
 * Builds the text by recursion over overloads: scalars, strings, ids and times end it, while
 * containers, references and records call Literal on their parts and join the results. Records are
 * walked through the same Fields() tuple as the JSON codec, so a field added there appears here
 * too. Calls share no state.
 */
#pragma once

// The literal form of a value for diagnostic dumps: texts quoted with escapes,
// records as their qualified type name with Name:value pairs in declaration
// order, lists in braces, absent references as nil.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "comm/json.h"
#include "comm/output.h"

namespace comm {

inline std::string Literal(const std::string& v) { return QuoteString(v); }
inline std::string Literal(const char* v) { return QuoteString(v); }
inline std::string Literal(bool v) { return v ? "true" : "false"; }
inline std::string Literal(const ObjectId& v) { return "ObjectID(\"" + v.Hex() + "\")"; }
inline std::string Literal(const Time& v) { return "time.Time(\"" + v.FormatRFC3339Nano() + "\")"; }
inline std::string Literal(Duration v) { return std::to_string(v.count()); }
template <class T>
  requires std::is_arithmetic_v<T>
std::string Literal(T v) {
  return Text(v);
}

// Declared ahead of the bodies because nested standard types, such as a vector of maps of strings,
// would not find later overloads: argument-dependent lookup searches std, not comm.
template <class T>
std::string Literal(const std::vector<T>& v);
template <class T>
std::string Literal(const std::optional<T>& v);
template <class T>
std::string Literal(const std::shared_ptr<T>& v);
template <class V>
std::string Literal(const std::map<std::string, V>& v);
template <Record T>
std::string Literal(const T& v);

template <class T>
std::string Literal(const std::vector<T>& v) {
  std::string out = "[]{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Literal(v[i]);
  return out + "}";
}
template <class T>
std::string Literal(const std::optional<T>& v) {
  return v ? Literal(*v) : "nil";
}
template <class T>
std::string Literal(const std::shared_ptr<T>& v) {
  // The "&" tells a pointer from an optional: true prints as "&true" here, as "true" there.
  // Pointers are followed without a cycle check.
  return v ? "&" + Literal(*v) : "nil";
}
template <class V>
std::string Literal(const std::map<std::string, V>& v) {
  std::string out = "map{";
  bool first = true;
  for (const auto& [k, e] : v) {
    out += (first ? "" : ", ") + QuoteString(k) + ":" + Literal(e);
    first = false;
  }
  return out + "}";
}
template <Record T>
std::string Literal(const T& v) {
  std::string out(T::kTypeName);
  out += '{';
  bool first = true;
  // Uses the field name, not its JSON key: pkg.P{A:true, B:false}.
  std::apply(
      [&](const auto&... f) {
        ((out += (first ? "" : ", "), out += f.name, out += ':', out += Literal(v.*(f.member)), first = false), ...);
      },
      T::Fields());
  return out + "}";
}

}  // namespace comm
