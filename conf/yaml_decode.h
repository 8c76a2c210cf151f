#pragma once

// Decodes a YAML tree into a record by field name, without regard to letter
// case, converting scalars leniently:
//
//   value in the file   text field                integer field
//   text                as is                     parsed (0x, 0b, 0o or leading 0); "" gives 0
//   integer             decimal digits            as is, truncated to the width
//   float               shortest, no exponent     truncated toward zero
//   true / false        "1" / "0"                 1 / 0
//   list or mapping     error                     error
//
// Unknown keys are ignored and null leaves a field unchanged. Every failed
// field is collected; the error names each one ("Jwt.TimeoutHour"). Beside
// it, each failure and each unknown key is kept as a note for a person: its
// line in the file, the key, what was expected, and for an unknown key the
// field whose name is closest, when one is close.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "comm/error.h"
#include "comm/json.h"
#include "comm/output.h"

namespace conf {

// A plain or quoted YAML scalar after tag resolution.
struct Scalar {
  enum Kind { Null, Bool, Int, Uint, Float, Text } kind = Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;
};

Scalar ResolveScalar(const YAML::Node& node);

// Conversions of the table above; they return the failure text or "".
std::string ToText(const Scalar& s, std::string& out);
std::string ToInt(const Scalar& s, int bits, int64_t& out);

// The mapping's entries with lower-cased keys; a later key wins.
std::vector<std::pair<std::string, YAML::Node>> LowerKeys(const YAML::Node& map);

std::string KindName(const YAML::Node& node);

// Whether two keys are equal without regard to case.
bool SameKey(std::string_view a, std::string_view b);

// The name among `names` closest to `key` without regard to case, at most
// one edit away for a key of up to four letters and two for a longer one (a
// swap of neighbours counting one); "" when none is.
std::string ClosestName(const std::string& key, const std::vector<std::string>& names);

// A note on one key of the file: its line (1-based, 0 when unknown) and the
// text that follows "FILE:LINE: ".
struct ConfNote {
  int line = 0;
  std::string text;
};

class YamlDecoder {
 public:
  template <comm::Record T>
  void DecodeRecord(const YAML::Node& node, T& out, const std::string& path);

  comm::Error Result() const;
  // The failures and the unknown keys, in the file's order.
  std::vector<ConfNote> Notes() const;

 private:
  void Note(const YAML::Node& at, std::string text);

  template <class M>
  void DecodeField(const YAML::Node& node, M& out, const std::string& path);

  std::vector<std::string> failures_;
  std::vector<ConfNote> notes_;
};

template <comm::Record T>
void YamlDecoder::DecodeRecord(const YAML::Node& node, T& out, const std::string& path) {
  if (!node || node.IsNull()) return;
  if (!node.IsMap()) {
    failures_.push_back("'" + path + "' expected a map, got " + KindName(node));
    Note(node, path + ": expected a section of keys, got " + KindName(node));
    return;
  }
  std::vector<std::string> names;
  std::apply([&](const auto&... f) { (names.emplace_back(f.name), ...); }, T::Fields());
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameKey(key, n); })) continue;
    const std::string prefix = path.empty() ? "" : path + ".";
    std::string text = "unknown key " + comm::QuoteString(prefix + key) + " is ignored";
    if (std::string close = ClosestName(key, names); !close.empty())
      text += "; did you mean " + comm::QuoteString(prefix + close) + "?";
    Note(kv.first, std::move(text));
  }
  auto entries = LowerKeys(node);
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          std::string key(field.name);
          for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string child = path.empty() ? std::string(field.name) : path + "." + std::string(field.name);
          for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->first == key) {
              DecodeField(it->second, out.*(field.member), child);
              break;
            }
          }
        };
        (one(f), ...);
      },
      T::Fields());
}

template <class M>
void YamlDecoder::DecodeField(const YAML::Node& node, M& out, const std::string& path) {
  if constexpr (comm::Record<M>) {
    DecodeRecord(node, out, path);
  } else {
    static_assert(std::is_same_v<M, std::string> || (std::is_integral_v<M> && std::is_signed_v<M>),
                  "configuration fields are texts, signed integers or sections");
    if (node.IsNull()) return;
    if (!node.IsScalar()) {
      failures_.push_back("'" + path + "' expected a scalar, got " + KindName(node));
      Note(node, path + ": expected a single value, got " + KindName(node));
      return;
    }
    Scalar s = ResolveScalar(node);
    std::string failure;
    if constexpr (std::is_same_v<M, std::string>) {
      failure = ToText(s, out);
    } else {
      int64_t v = 0;
      failure = ToInt(s, int{sizeof(M) * 8}, v);
      if (failure.empty() && s.kind != Scalar::Null) out = static_cast<M>(v);
    }
    if (!failure.empty()) {
      failures_.push_back("'" + path + "' " + failure);
      Note(node, path + ": expected an integer (" + std::to_string(sizeof(M) * 8) + " bits), got " + KindName(node));
    }
  }
}

}  // namespace conf
