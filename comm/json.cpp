/*
 * Writes JSON text and reads it back into typed values. ParseJson feeds the text through
 * ValueBuilder into a Boost value tree, from which the ReadJson overloads fill single members,
 * with JsonTypeError wording the mismatches. The other way, JsonWriter gathers text in out_, can
 * pass it on in pieces to a sink, and remembers the first error in err_ while writing continues. A
 * null leaves a scalar member as it was, so defaults must be set before reading.
 */
#include "comm/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "comm/utf8.h"

namespace comm {

namespace {

// Bytes written as they are: printable ASCII but for '"' and '\\', and with
// the HTML escape also but for '<', '>' and '&'.
struct PlainBytes {
  // Row 0 is for plain output, row 1 for the HTML escape. Bytes from 0x80 up stay false in both,
  // which sends them to the UTF-8 decoder.
  bool plain[2][256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[0][c] = plain[1][c] = c != '"' && c != '\\';
    for (unsigned char c : {'<', '>', '&'}) plain[1][c] = false;
  }
};
constexpr PlainBytes kPlain;

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool html_escape) {
  static const char* hex = "0123456789abcdef";
  const bool* plain = kPlain.plain[html_escape ? 1 : 0];
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(html_escape && (c == '<' || c == '>' || c == '&'))) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Decode(s, i, cp);
    // Nothing could be decoded here. One byte is replaced and skipped, so decoding picks up again
    // at the very next byte and a single bad byte does not swallow the text after it.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid in JSON, but older JavaScript takes these two as line ends inside a string literal, so
    // they are escaped in either mode.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void JsonWriter::String(std::string_view s) { AppendJsonString(out_, s, html_); }

// An empty sink switches flushing off: no buffer length reaches SIZE_MAX, so the whole text stays
// in out_. A threshold of 4096 gives a reserve cap of 4096 + 512 + 64 = 4672.
void JsonWriter::FlushTo(Sink sink, size_t threshold) {
  sink_ = std::move(sink);
  flush_at_ = sink_ ? threshold : SIZE_MAX;
  // A piece passes the threshold by at most about one element.
  reserve_cap_ = sink_ ? threshold + threshold / 8 + 64 : SIZE_MAX;
}

// Needs a sink once there is text and no error. After an error the text is dropped but the buffer
// still emptied; pieces handed over earlier cannot be taken back.
void JsonWriter::Flush() {
  if (out_.empty()) return;
  if (!err_) sink_(out_);
  out_.clear();
}

namespace {

// Gives the shortest digits that read back as the same T, so the type matters: 0.1f yields 0.1,
// but the same value widened to double yields 0.10000000149011612.
template <class T>
std::string JsonNumber(T v) {
  char buf[64];
  T a = std::fabs(v);
  // From 1e-6 up to but not including 1e21 numbers are written without exponent, so 1e20 is
  // spelled out in 21 digits and 1e21 becomes 1e+21. This also bounds the length, so buf is large
  // enough.
  bool exponent = a != 0 && (a < T(1e-6) || a >= T(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    size_t n = text.size();
    // to_chars writes at least two exponent digits; 1e-07 is cut to 1e-7. Positive exponents start
    // at 21 here and have no leading zero.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  return text;
}

}  // namespace

void JsonWriter::Float(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    // JSON cannot express these values. The first one is kept as the error, and null takes its
    // place so that the text around it stays well-formed.
    if (!err_) err_ = Error("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    out_ += "null";
    return;
  }
  out_ += JsonNumber(v);
}

// Converts to double only for the error case; the number itself is formatted as a float to keep
// its digits short.
void JsonWriter::Float32(float v) {
  if (std::isnan(v) || std::isinf(v)) {
    Float(v);
    return;
  }
  out_ += JsonNumber(v);
}

void WriteJson(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_: w.Float(v.get_double()); break;
    case boost::json::kind::string: w.String(v.get_string()); break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) {
        w.Element();
        WriteJson(w, e);
      }
      w.EndArray();
      break;
    case boost::json::kind::object: {
      // Sorts pointers, leaving the object itself alone. Ordering by key makes the text
      // independent of the order in which members were inserted.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& m : v.get_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (auto* m : members) {
        w.Key(m->key());
        WriteJson(w, m->value());
      }
      w.EndObject();
      break;
    }
  }
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? n : 0);
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  // Newlines are ignored, as the usual decoders do.
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // Padding is required, so the length without line breaks must be a multiple of four; the message
  // reports that cleaned length.
  if (clean.size() % 4 != 0) return {{}, Error("illegal base64 data at input byte " + std::to_string(clean.size()))};
  Bytes out(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return {{}, Error("illegal base64 data")};
  // EVP_DecodeBlock counts padding as zero bytes and reports three bytes for each group. For
  // "QQ==" it returns 3, and taking off the two pad characters leaves the one real byte.
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return {std::move(out), {}};
}

namespace {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// Needed because ParseJson lets invalid UTF-8 through. Each undecodable byte turns into the
// three-byte U+FFFD, so the result can be longer than the input.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = Utf8Decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

// Quotes the value for numbers but gives just the kind for the rest. The number 5 for field id of
// type T, where a string is wanted, reads "json: cannot unmarshal number 5 into field T.id of type
// string".
Error JsonTypeError(const boost::json::value& v, std::string_view want, const JsonPath& at) {
  std::string what(KindName(v));
  if (v.is_number()) what += " " + boost::json::serialize(v);
  if (at.field.empty()) return Error("json: cannot unmarshal " + what + " into value of type " + std::string(want));
  return Error("json: cannot unmarshal " + what + " into field " + std::string(at.type) + "." +
               std::string(at.field) + " of type " + std::string(want));
}

Error ReadJson(const boost::json::value& v, std::string& out, const JsonPath& at) {
  if (v.is_null()) return {};
  if (!v.is_string()) return JsonTypeError(v, "string", at);
  out = ValidUtf8(v.get_string());
  return {};
}

Error ReadJson(const boost::json::value& v, bool& out, const JsonPath& at) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return JsonTypeError(v, "bool", at);
  out = v.get_bool();
  return {};
}

Error ReadJson(const boost::json::value& v, double& out, const JsonPath& at) {
  if (v.is_null()) return {};
  if (!v.is_number()) return JsonTypeError(v, "float64", at);
  // Integers are taken too; beyond 2^53 they may be rounded to a neighbouring double.
  out = v.to_number<double>();
  return {};
}

Error ReadJson(const boost::json::value& v, float& out, const JsonPath& at) {
  // Starts from the current value so that a null, which leaves d alone, writes the same number
  // back.
  double d = out;
  Error e = ReadJson(v, d, at);
  if (e) return e;
  // From here on the nearest float would be an infinity.
  constexpr double kFloatOverflow = 0x1.ffffffp127;
  if (std::fabs(d) >= kFloatOverflow) return JsonTypeError(v, "float32", at);
  out = static_cast<float>(d);
  return {};
}

// A number stored as a double is refused even when it is whole, so 1.0 and 1e3 are errors here,
// unlike in the BSON reader. max must not be negative, since it is compared as unsigned below.
Error ReadJsonInt(const boost::json::value& v, int64_t& out, int64_t min, int64_t max, std::string_view want,
                  const JsonPath& at) {
  if (v.is_null()) return {};
  if (v.is_int64() && v.get_int64() >= min && v.get_int64() <= max) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(max)) {
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  return JsonTypeError(v, want, at);
}

Error ReadJsonUint(const boost::json::value& v, uint64_t& out, uint64_t max, std::string_view want,
                   const JsonPath& at) {
  if (v.is_null()) return {};
  if (v.is_uint64() && v.get_uint64() <= max) {
    out = v.get_uint64();
    return {};
  }
  // The sign is tested before the cast; otherwise -1 would turn into the largest uint64_t and
  // could pass.
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= max) {
    out = static_cast<uint64_t>(v.get_int64());
    return {};
  }
  return JsonTypeError(v, want, at);
}

Error ReadJson(const boost::json::value& v, Time& out, const JsonPath& at) {
  if (v.is_null()) return {};
  if (!v.is_string()) return JsonTypeError(v, "time.Time", at);
  auto [t, err] = ParseRFC3339(v.get_string());
  if (err) return err;
  out = t;
  return {};
}

Error ReadJson(const boost::json::value& v, ObjectId& out, const JsonPath& at) {
  if (v.is_null()) return {};
  if (!v.is_string()) return JsonTypeError(v, "primitive.ObjectID", at);
  std::string_view s = v.get_string();
  // An empty string stands for the zero id and is handled before the hex check, which would
  // otherwise have to judge it.
  if (s.empty()) {
    out = ObjectId{};
    return {};
  }
  if (!ObjectId::IsValidHex(s)) return Error("the provided hex string is not a valid ObjectID");
  out = ObjectId::FromHex(s);
  return {};
}

Error ReadJson(const boost::json::value& v, Duration& out, const JsonPath& at) {
  // Reads the bare tick count. Starting from the current count lets a null keep the duration.
  int64_t n = out.count();
  Error e = ReadJsonInt(v, n, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                        "time.Duration", at);
  if (!e) out = Duration(n);
  return e;
}

// Copies whatever comes, null included, so here a null does replace the old value.
Error ReadJson(const boost::json::value& v, boost::json::value& out, const JsonPath&) {
  out = v;
  return {};
}

Error ReadJson(const boost::json::value& v, Bytes& out, const JsonPath& at) {
  // Unlike the scalar overloads, null empties the bytes instead of keeping them.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return JsonTypeError(v, "[]uint8", at);
  auto [bytes, err] = Base64Decode(v.get_string());
  if (err) return err;
  out = std::move(bytes);
  return {};
}

// Folds ASCII letters only, so USERID equals userId, while bytes of other characters have to match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Builds the value as Boost's own parser does, except that doubles are read
// from their text with correct rounding (Boost 1.81 can be off in the last
// bits, and gives NaN for "0e400"), and a number beyond the range of a
// double is an error rather than an infinity that could never be written.
struct ValueBuilder {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  // Children are pushed before their parent: for [1,2] two numbers go on the stack, then
  // push_array(2) replaces them with one array.
  boost::json::value_stack st;
  std::string number;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) { st.push_object(n); return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) { st.push_array(n); return true; }
  // Pieces of a long key collect on the stack until push_key adds the last one and closes it;
  // strings work the same way.
  bool on_key_part(string_view s, std::size_t, error_code&) { st.push_chars(s); return true; }
  bool on_key(string_view s, std::size_t, error_code&) { st.push_key(s); return true; }
  bool on_string_part(string_view s, std::size_t, error_code&) { st.push_chars(s); return true; }
  bool on_string(string_view s, std::size_t, error_code&) { st.push_string(s); return true; }
  // Keeps the text because on_double has to read it again in full, and the parser may deliver a
  // number in several pieces.
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, string_view, error_code&) {
    // Integers do not need the text, but leftovers would end up in front of the next double.
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double approx, string_view s, error_code& ec) {
    number.append(s.data(), s.size());
    double d = 0;
    auto res = std::from_chars(number.data(), number.data() + number.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // Too small gives a zero of the number's sign; too large is refused.
      if (!(std::fabs(approx) < 1)) {
        ec = boost::json::error::exponent_overflow;
        return false;
      }
      d = number[0] == '-' ? -0.0 : 0.0;
    } else if (res.ec != std::errc()) {
      d = approx;
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) { st.push_bool(b); return true; }
  bool on_null(error_code&) { st.push_null(); return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  // Bounds the nesting, and with it the depth of recursive walks such as WriteJson over a parsed
  // value.
  options.max_depth = 1000;
  boost::json::basic_parser<ValueBuilder> parser(options);
  // The value stack has to be reset before the first push.
  parser.handler().st.reset();
  boost::system::error_code ec;
  // The first argument says that no more text follows, so a value cut off in the middle is an
  // error instead of a wait for the rest.
  size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value; anything left over, as in "1 2", makes the text
  // invalid.
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    if (text.empty()) return {{}, Error("unexpected end of JSON input")};
    return {{}, Error("invalid JSON: " + ec.message())};
  }
  return {parser.handler().st.release(), {}};
}

}  // namespace comm
