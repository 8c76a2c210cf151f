// bench_prom_seed MONGO_URI CENTRAL LIB_DB DEFINITIONS SNAPSHOTS SPAN_SECONDS END_UNIX
// The library of bench/prom_query.sh: DEFINITIONS definitions (types 10, 20,
// 30, 40 in turn), SNAPSHOTS snapshots spread evenly over the SPAN_SECONDS
// up to END_UNIX, definitions in turn, time order = insertion order, stored
// in batches; prints the library's id.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/e2e/api/seed.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s MONGO_URI CENTRAL LIB_DB DEFINITIONS SNAPSHOTS SPAN_SECONDS END_UNIX\n", argv[0]);
    return 2;
  }
  const int64_t defs = std::atoll(argv[4]);
  const int64_t snapshots = std::atoll(argv[5]);
  const int64_t spanMs = std::atoll(argv[6]) * 1000;
  const int64_t endMs = std::atoll(argv[7]) * 1000;
  if (defs < 1 || snapshots < 1 || spanMs < 1) return 2;
  try {
    Seed seed(SeedBaseUri(argv[1]), argv[2]);
    const model::Database library = BenchLibrary(argv[3], defs);
    constexpr int64_t kBatch = 50000;
    std::vector<model::AssetCount> batch;
    for (int64_t i = 0; i < snapshots; ++i) {
      model::AssetCount c;
      c.DefId = (*library.Assets)[i % defs].Id;
      c.Count = i / defs;
      c.CreateTime = comm::Time::FromUnixMillis(endMs - spanMs + spanMs * (i + 1) / snapshots);
      batch.push_back(c);
      if (static_cast<int64_t>(batch.size()) == kBatch || i + 1 == snapshots) {
        seed.AddSnapshots(library.Name, batch);
        batch.clear();
      }
    }
    std::printf("%s\n", seed.AddLibrary(library).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_prom_seed: %s\n", e.what());
    return 1;
  }
}
