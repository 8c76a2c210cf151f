// vorl-demo NATS_URL MONGO_URI [SECONDS] [--history-prefix P] [--no-index]
// Stores the sample library when the store lacks it (MONGO_URI names the
// central database, as the "tree-mongo" answer does), taking its history
// index mark away in the Redis of the "redis" answer (or REDIS) on NATS_URL
// (P: the services' History.KeyPrefix), prints its id, then
// every SECONDS (default 5) adds or removes one asset of a random definition
// and publishes "asset.added" or "asset.removed" for it, until stopped.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats.h"
#include "comm/nats_config_mongo.h"
#include "comm/output.h"
#include "db/model/asset_count.h"
#include "tools/demo/demo_library.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tools::IndexReach reach;
  comm::Error flagErr = tools::TakeIndexFlags(args, reach);
  if (flagErr || args.size() < 2 || args.size() > 3) {
    if (flagErr) std::fprintf(stderr, "vorl-demo: %s\n", flagErr.Message().c_str());
    std::fprintf(stderr, "usage: %s NATS_URL MONGO_URI [SECONDS] [--history-prefix P] [--no-index]\n", argv[0]);
    return 2;
  }
  const double seconds = args.size() == 3 ? std::atof(args[2].c_str()) : 5.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "vorl-demo: SECONDS must be positive\n");
    return 2;
  }
  reach.natsUrl = args[0];
  try {
    auto [record, mongoErr] = comm::createMongo(args[1]);
    if (mongoErr) throw comm::Exception(mongoErr);
    auto mongo = std::make_shared<db::MongoDB>(*record);
    std::mt19937 rng(std::random_device{}());
    tools::HistoryMark mark(reach);
    model::Database library = demo::EnsureLibrary(mongo, 28, rng, mark);
    const std::string id = library.Id.Hex();
    comm::Println("demo library", id);

    auto [bus, busErr] = comm::NewNatsBus(args[0], -1, 2);
    if (busErr) throw comm::Exception(busErr);
    const auto& defs = *library.Assets;
    std::uniform_int_distribution<size_t> pick(0, defs.size() - 1);
    std::bernoulli_distribution grow(0.65);
    while (true) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const model::DbAsset& def = defs[pick(rng)];
      bool add = grow(rng);
      if (add) {
        demo::AddAsset(mongo, library, def, rng);
      } else if (!demo::RemoveAsset(mongo, library, def)) {
        continue;
      }
      const char* subject = add ? "asset.added" : "asset.removed";
      if (auto err = bus->PublishObj(subject, model::AssetEvent{def.Id, id, add ? "upload" : "delete"}))
        comm::Println("publish", subject, "failed:", err.Message());
      else
        comm::Println(subject, def.Label);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorl-demo: %s\n", e.what());
    return 1;
  }
}
