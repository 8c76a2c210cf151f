/*
 * Gives YAML scalars a type, converts them to the text or integer a field wants, and collects what
 * the decoder has to report. ResolveScalar sorts a node's text into a Scalar; ToText and ToInt
 * turn that into a value, returning an empty string on success and the reason on failure.
 * LowerKeys, SameKey and ClosestName handle keys regardless of letter case, the last to find a
 * near miss. Notes are remarks tied to a line, while failures become the error that Result
 * returns.
 */
#include "conf/yaml_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "comm/hex.h"
#include "comm/output.h"

namespace conf {
namespace {

// Signed integer text with an optional base prefix: 0x, 0b, 0o or a leading 0.
bool ParseInteger(std::string_view s, __int128& out) {
  // The sign comes before the prefix, so "-0x10" is -16. "010" is octal 8, "0" alone stays
  // decimal, and "08" is refused because 8 is no octal digit.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : s) {
    int d = comm::HexDigitValue(c);
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    // The clamp at 2^65 leaves room for the next multiplication in 128 bits, yet lies beyond both
    // 64-bit ranges, so callers still see an overlong number as out of range.
    if (v > (static_cast<unsigned __int128>(1) << 65)) v = static_cast<unsigned __int128>(1) << 65;  // saturate
  }
  out = negative ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  return true;
}

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool IsYamlFloat(std::string_view s) {
  auto digits = [&](size_t& i) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits(i)) return false;
  } else {
    if (!digits(i)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored because digits after the point are optional here: "1." passes.
      digits(i);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(i)) return false;
  }
  return i == s.size();
}

std::string ShortestFixed(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

Scalar ResolveScalar(const YAML::Node& node) {
  Scalar s;
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  if (node.IsNull()) return s;
  s.text = text;
  // Quoted and block scalars ("!") and explicit strings stay text.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    s.kind = Scalar::Text;
    return s;
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    s.kind = Scalar::Bool;
    s.b = text[0] == 't' || text[0] == 'T';
    return s;
  }
  __int128 v;
  // Integers are tried before floats because IsYamlFloat accepts "12" too, and a double would
  // round large values. 18446744073709551615 becomes Uint; one more falls through to Float.
  if (ParseInteger(text, v)) {
    if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max()) {
      s.kind = Scalar::Int, s.i = static_cast<int64_t>(v);
      return s;
    }
    if (v > 0 && v <= static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
      s.kind = Scalar::Uint, s.u = static_cast<uint64_t>(v);
      return s;
    }
  }
  if (IsYamlFloat(text)) {
    s.kind = Scalar::Float, s.f = std::strtod(text.c_str(), nullptr);
    return s;
  }
  std::string special = text;
  if (!special.empty() && (special[0] == '+' || special[0] == '-')) special.erase(0, 1);
  if (special == ".inf" || special == ".Inf" || special == ".INF") {
    s.kind = Scalar::Float, s.f = text[0] == '-' ? -INFINITY : INFINITY;
    return s;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    s.kind = Scalar::Float, s.f = NAN;
    return s;
  }
  s.kind = Scalar::Text;
  return s;
}

// Null leaves out untouched, so a value set beforehand survives. The text is rebuilt from the
// typed value, not copied: an unquoted 1.10 gives "1.1", 010 gives "8" and true gives "1"; quoting
// keeps the spelling.
std::string ToText(const Scalar& s, std::string& out) {
  switch (s.kind) {
    case Scalar::Null: return "";
    case Scalar::Bool: out = s.b ? "1" : "0"; return "";
    case Scalar::Int: out = std::to_string(s.i); return "";
    case Scalar::Uint: out = std::to_string(s.u); return "";
    case Scalar::Float: out = ShortestFixed(s.f); return "";
    case Scalar::Text: out = s.text; return "";
  }
  return "";
}

std::string ToInt(const Scalar& s, int bits, int64_t& out) {
  const std::string type = "int" + std::to_string(bits);
  switch (s.kind) {
    case Scalar::Null: return "";
    case Scalar::Bool: out = s.b ? 1 : 0; return "";
    case Scalar::Int: out = s.i; return "";
    case Scalar::Uint: out = static_cast<int64_t>(s.u); return "";
    // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3. The negated test also refuses NaN, for
    // which both comparisons are false.
    case Scalar::Float:
      // Beyond the 64-bit range a float has no integer to truncate to.
      if (!(s.f >= -9223372036854775808.0 && s.f < 9223372036854775808.0)) {
        return "cannot convert " + ShortestFixed(s.f) + " to " + type + ": value out of range";
      }
      out = static_cast<int64_t>(s.f);
      return "";
    case Scalar::Text: {
      // Empty quoted text sets 0, unlike a null, which leaves out as it was.
      if (s.text.empty()) {
        out = 0;
        return "";
      }
      __int128 v;
      if (!ParseInteger(s.text, v)) return "cannot parse " + comm::QuoteString(s.text) + " as " + type + ": invalid syntax";
      // For 32 bits the range is -2147483648 to 2147483647; 128-bit arithmetic lets the same
      // shifts serve 64 bits without overflow.
      __int128 lo = -(static_cast<__int128>(1) << (bits - 1)), hi = (static_cast<__int128>(1) << (bits - 1)) - 1;
      if (v < lo || v > hi) return "cannot parse " + comm::QuoteString(s.text) + " as " + type + ": value out of range";
      out = static_cast<int64_t>(v);
      return "";
    }
  }
  return "";
}

// Keeps the map's order and any duplicate keys; keys that are not scalars are left out.
std::vector<std::pair<std::string, YAML::Node>> LowerKeys(const YAML::Node& map) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    std::string key = kv.first.Scalar();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(std::move(key), kv.second);
  }
  return out;
}

std::string KindName(const YAML::Node& node) {
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a mapping";
  if (node.IsScalar()) return "the scalar " + comm::QuoteString(node.Scalar());
  return "nothing";
}

bool SameKey(std::string_view a, std::string_view b) {
  // Sizes are compared first, since std::equal would otherwise read past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ClosestName(const std::string& key, const std::vector<std::string>& names) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  const std::string a = lower(key);
  std::string best;
  size_t bestDistance = 3;
  for (const auto& name : names) {
    const std::string b = lower(name);
    // Edits with a swap of neighbours as one (optimal string alignment).
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      for (size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        // A swap counts as one edit: "Prot" against "Port" is 1, not 2, which a four-letter key
        // needs to be matched at all.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
    const size_t distance = d[a.size()][b.size()];
    // Keys of five or more characters may be two edits off, shorter ones one; on a tie the earlier
    // name stays, and if none is near enough the result is empty.
    if (distance < bestDistance && distance <= (a.size() >= 5 ? 2u : 1u)) {
      bestDistance = distance;
      best = name;
    }
  }
  return best;
}

void YamlDecoder::Note(const YAML::Node& at, std::string text) {
  const YAML::Mark mark = at.Mark();
  notes_.push_back({mark.is_null() ? 0 : mark.line + 1, std::move(text)});
}

std::vector<ConfNote> YamlDecoder::Notes() const {
  std::vector<ConfNote> out = notes_;
  std::stable_sort(out.begin(), out.end(), [](const ConfNote& a, const ConfNote& b) { return a.line < b.line; });
  return out;
}

comm::Error YamlDecoder::Result() const {
  // Notes play no part here: only failures make an error, and all of them are listed in one
  // message.
  if (failures_.empty()) return {};
  std::string msg = std::to_string(failures_.size()) + " error(s) decoding:\n";
  for (const auto& f : failures_) msg += "\n* " + f;
  return comm::Error(msg);
}

}  // namespace conf
