// vorl-e2e-seed MONGO_URI CENTRAL_DB LIB_DB DEFINITIONS SNAPSHOTS
// Stores one library with DEFINITIONS definitions (types 10, 20, 30, 40 in
// turn, 100 documents each) and SNAPSHOTS count snapshots spread over the
// definitions, one every 10 seconds up to now; prints the library's id.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/e2e/api/seed.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s MONGO_URI CENTRAL_DB LIB_DB DEFINITIONS SNAPSHOTS\n", argv[0]);
    return 2;
  }
  std::string base = argv[1];
  if (base.empty() || base.back() != '/') base += '/';
  const int defs = std::atoi(argv[4]);
  const int snapshots = std::atoi(argv[5]);
  try {
    Seed seed(base, argv[2]);
    model::Database library;
    library.Name = argv[3];
    library.Label = "bench library";
    library.Assets.emplace();
    for (int i = 0; i < defs; ++i) {
      std::string collection = "defs_" + std::to_string(i);
      library.Assets->push_back(
          Definition(comm::ObjectId::Generate().Hex(), "definition " + std::to_string(i), 10 * (i % 4 + 1), collection));
      seed.AddDocs(library.Name, collection, 100);
    }
    std::vector<model::AssetCount> counts;
    const int64_t now = comm::Time::Now().UnixSeconds();
    for (int i = 0; i < snapshots; ++i) {
      model::AssetCount c;
      c.DefId = (*library.Assets)[i % defs].Id;
      c.Count = i;
      c.CreateTime = comm::Time::FromUnix(now - int64_t{10} * (snapshots - i));
      counts.push_back(c);
    }
    seed.AddSnapshots(library.Name, counts);
    std::printf("%s\n", seed.AddLibrary(library).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorl-e2e-seed: %s\n", e.what());
    return 1;
  }
}
