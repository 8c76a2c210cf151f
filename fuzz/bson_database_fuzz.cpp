// The BSON codec of comm/bson.h on documents as the server hands them over:
// a library document, a count snapshot and the generic map. What decodes
// writes a document that decodes to the same record and writes the same bytes.

#include <cstring>
#include <string>
#include <vector>

#include "comm/bson.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string Bytes(const bson_t* doc) { return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len); }

template <class T>
void RoundTrip(const bson_t* doc) {
  T first;
  if (comm::BsonRead(doc, first)) return;
  comm::BsonPtr written = comm::NewBson();
  comm::BsonAppend(written.get(), first);
  T second;
  FUZZ_CHECK(!comm::BsonRead(written.get(), second));
  comm::BsonPtr again = comm::NewBson();
  comm::BsonAppend(again.get(), second);
  FUZZ_CHECK(Bytes(again.get()) == Bytes(written.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The frame (length and final NUL) is made right, so the inputs explore
  // the elements rather than the envelope the driver already checks.
  if (size < 5 || size > (1u << 24)) return 0;
  std::vector<uint8_t> buf(data, data + size);
  const uint32_t len = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(len >> (8 * i));
  buf.back() = 0;
  bson_t doc;
  if (!bson_init_static(&doc, buf.data(), buf.size())) return 0;

  RoundTrip<model::Database>(&doc);
  RoundTrip<model::AssetCount>(&doc);
  RoundTrip<comm::BsonMap>(&doc);
  return 0;
}
