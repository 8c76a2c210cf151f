// The asset event of "asset.added" / "asset.removed": decoded as the bus
// handler does, its library id, its literal dump and its JSON form.

#include <string>

#include "comm/json.h"
#include "comm/literal.h"
#include "comm/object_id.h"
#include "comm/utf8.h"
#include "db/model/asset_count.h"
#include "fuzz/fuzz_check.h"

namespace {

bool PrintableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = comm::Utf8Decode(s, i, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7F) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  model::AssetEvent event;
  if (comm::FromJson(FuzzText(data, size), event)) return 0;

  comm::ObjectId id = comm::ObjectId::FromHex(event.DbId);
  if (comm::ObjectId::IsValidHex(event.DbId)) {
    std::string lower = event.DbId;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(id.Hex() == lower);
  } else {
    FUZZ_CHECK(id.IsZero());
  }

  // The dump is one printable line whatever the texts hold.
  std::string literal = comm::Literal(event);
  FUZZ_CHECK(literal.rfind("model.AssetEvent{DefId:\"", 0) == 0);
  FUZZ_CHECK(PrintableUtf8(literal));

  auto [json, err] = comm::ToJson(event);
  FUZZ_CHECK(!err);
  model::AssetEvent again;
  FUZZ_CHECK(!comm::FromJson(json, again));
  FUZZ_CHECK(again.DefId == event.DefId && again.DbId == event.DbId && again.Api == event.Api);
  return 0;
}
