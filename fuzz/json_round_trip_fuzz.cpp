// The record codec of comm/json.h: whatever a record decodes from, the
// writer's text is valid JSON that decodes without error into a record that
// writes the same value again.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/category.h"
#include "comm/json.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"
#include "fuzz/fuzz_check.h"

namespace {

// Every kind of member the codec knows.
struct Inner {
  static constexpr std::string_view kTypeName = "fuzz.Inner";
  std::string Name;
  int8_t Small = 0;
  // The type contains itself through this list, so input can nest records to a depth of its own
  // choosing.
  std::optional<std::vector<Inner>> More;
  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Name", &Inner::Name), F("Small", &Inner::Small, "small"), F("More", &Inner::More)};
  }
};

// One member for each kind of value, with both signed and unsigned widths so that range limits are
// met. A member added here also needs an entry in Fields(), or the round trip does not cover it.
struct AllKinds {
  static constexpr std::string_view kTypeName = "fuzz.AllKinds";
  std::string Text;
  bool Flag = false;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  comm::Time When;
  comm::ObjectId Oid;
  comm::Duration Span{};
  comm::Bytes Blob;
  boost::json::value Any;
  std::vector<std::string> List;
  std::map<std::string, int64_t> Counts;
  std::optional<double> Maybe;
  std::shared_ptr<Inner> Ref;
  Inner Nested;
  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Text", &AllKinds::Text),     F("Flag", &AllKinds::Flag),   F("I16", &AllKinds::I16),
                      F("I32", &AllKinds::I32),       F("I64", &AllKinds::I64),     F("U8", &AllKinds::U8),
                      F("U32", &AllKinds::U32),       F("U64", &AllKinds::U64),     F("F32", &AllKinds::F32),
                      F("F64", &AllKinds::F64),       F("When", &AllKinds::When),   F("Oid", &AllKinds::Oid),
                      F("Span", &AllKinds::Span),     F("Blob", &AllKinds::Blob),   F("Any", &AllKinds::Any),
                      F("List", &AllKinds::List),     F("Counts", &AllKinds::Counts), F("Maybe", &AllKinds::Maybe),
                      F("Ref", &AllKinds::Ref, "ref"), F("Nested", &AllKinds::Nested, "nested")};
  }
};

// Parses with Boost.JSON's standard grammar, so comments or trailing commas in the writer's text
// abort the run. The depth limit is raised from the library's default of 32 because Any and More
// can nest deeper than that in valid output.
boost::json::value Strict(const std::string& text) {
  boost::system::error_code ec;
  boost::json::parse_options strict;
  strict.max_depth = 100000;
  boost::json::value v = boost::json::parse(text, ec, {}, strict);
  FUZZ_CHECK(!ec);
  return v;
}

// The starting point is whatever first holds after decoding, not the input itself: a partly filled
// record must still write and read back cleanly.
template <class T>
void RoundTrip(std::string_view input) {
  T first;
  (void)comm::FromJson(input, first);  // decoding goes on past a bad value
  auto [text, err] = comm::ToJson(first);
  FUZZ_CHECK(!err);
  boost::json::value written = Strict(text);

  // A fresh record, so a value lost in decoding shows up as a difference instead of being hidden
  // by what first held.
  T second;
  FUZZ_CHECK(!comm::FromJson(text, second));
  auto [again, againErr] = comm::ToJson(second);
  FUZZ_CHECK(!againErr);
  // Compares parsed values rather than texts, so the order of object members does not matter.
  FUZZ_CHECK(Strict(again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = FuzzText(data, size);
  // Each type gets the same input independently, and a text that fits none of them still tests how
  // the codec handles mismatches.
  RoundTrip<AllKinds>(input);
  RoundTrip<model::Database>(input);
  RoundTrip<model::AssetCount>(input);
  RoundTrip<comm::DbCategory>(input);
  return 0;
}
