// The request time notation of the count history.

#include <string>

#include "api/time_notation.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = FuzzText(data, size);
  auto [t, err] = api::ParseRequestTime(text);
  if (err) {
    FUZZ_CHECK(!err.Message().empty());
    return 0;
  }
  // Accepted text names the instant's own fields: printed back in UTC it is
  // the text before the fraction, with the hour zero-padded.
  std::string expect(text);
  if (expect.size() > 12 && expect[12] == ':') expect.insert(11, "0");
  FUZZ_CHECK(expect.size() >= 19);
  FUZZ_CHECK(t.UTC().FormatDateTime() == expect.substr(0, 19));
  std::string fraction = expect.substr(19);
  FUZZ_CHECK(fraction.empty() || fraction.size() >= 2);
  int64_t nanos = 0;
  for (size_t i = 1; i < fraction.size() && i <= 9; ++i) nanos = nanos * 10 + (fraction[i] - '0');
  for (size_t i = fraction.size(); i < 10; ++i) nanos *= 10;
  FUZZ_CHECK(t.Nanos() == (fraction.empty() ? 0 : nanos));
  return 0;
}
