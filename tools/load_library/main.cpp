// vorl-load-library MONGO_URI FILE [--replace]
// Stores the library that FILE describes (docs/data-model.md) in the MongoDB
// of MONGO_URI, whose database holds the central "database" collection (as
// the "tree-mongo" answer names it), and prints its id.

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "comm/nats_config_mongo.h"
#include "tools/load_library/load_library.h"

int main(int argc, char** argv) {
  const bool replace = argc == 4 && std::string(argv[3]) == "--replace";
  if (argc != 3 && !replace) {
    std::fprintf(stderr, "usage: %s MONGO_URI FILE [--replace]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vorl-load-library: cannot read %s\n", argv[2]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto [record, mongoErr] = comm::createMongo(argv[1]);
    if (mongoErr) throw comm::Exception(mongoErr);
    auto mongo = std::make_shared<db::MongoDB>(*record);
    auto [loaded, err] = loader::LoadLibrary(mongo, text.str(), replace);
    if (err) {
      std::fprintf(stderr, "vorl-load-library: %s: %s\n", argv[2], err.Message().c_str());
      return 1;
    }
    std::printf("library %s stored: %zu definitions, %zu documents, %zu snapshots\n", loaded.id.c_str(),
                loaded.definitions, loaded.documents, loaded.snapshots);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorl-load-library: %s\n", e.what());
    return 1;
  }
  return 0;
}
