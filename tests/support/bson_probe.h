// Reading stored BSON documents in tests.
#pragma once

#include <bson/bson.h>

#include <set>
#include <string>

// The top-level keys of doc.
inline std::set<std::string> Keys(const bson_t* doc) {
  std::set<std::string> keys;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) keys.insert(bson_iter_key(&it));
  return keys;
}

// The type of key in doc, or BSON_TYPE_EOD when absent.
inline bson_type_t TypeOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key) ? bson_iter_type(&it) : BSON_TYPE_EOD;
}
