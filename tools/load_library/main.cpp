// vorl-load-library MONGO_URI FILE [--replace] [--nats URL] [--history-prefix P] [--no-index]
// Stores the library that FILE describes (docs/data-model.md) in the MongoDB
// of MONGO_URI, whose database holds the central "database" collection (as
// the "tree-mongo" answer names it), takes the library's history index mark
// away in the services' Redis, and prints its id.

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comm/nats_config_mongo.h"
#include "tools/history_mark/history_mark.h"
#include "tools/load_library/load_library.h"

namespace {

int Usage(const char* prog) {
  std::fprintf(stderr, "usage: %s MONGO_URI FILE [--replace] [--nats URL] [--history-prefix P] [--no-index]\n%s",
               prog, tools::kIndexFlagsUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tools::IndexReach reach;
  if (comm::Error err = tools::TakeIndexFlags(args, reach)) {
    std::fprintf(stderr, "vorl-load-library: %s\n", err.Message().c_str());
    return Usage(argv[0]);
  }
  const bool replace = args.size() == 3 && args[2] == "--replace";
  if (args.size() != 2 && !replace) return Usage(argv[0]);
  std::ifstream in(args[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vorl-load-library: cannot read %s\n", args[1].c_str());
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    tools::HistoryMark mark(reach);
    auto [record, mongoErr] = comm::createMongo(args[0]);
    if (mongoErr) throw comm::Exception(mongoErr);
    auto mongo = std::make_shared<db::MongoDB>(*record);
    auto [loaded, err] = loader::LoadLibrary(mongo, text.str(), replace, &mark);
    if (err) {
      std::fprintf(stderr, "vorl-load-library: %s: %s\n", args[1].c_str(), err.Message().c_str());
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
