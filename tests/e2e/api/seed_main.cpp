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
  const int defs = std::atoi(argv[4]);
  const int snapshots = std::atoi(argv[5]);
  try {
    Seed seed(SeedBaseUri(argv[1]), argv[2]);
    model::Database library = BenchLibrary(argv[3], defs);
    for (const auto& def : *library.Assets) seed.AddDocs(library.Name, def.Collection, 100);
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
