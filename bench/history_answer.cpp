// The count history answer without a server: decoding stored snapshot
// documents into rows, thinning them and writing the JSON answer, for a
// window of 10^5 and 10^6 snapshots of 8 definitions, 10 s apart.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "api/asset_history.h"
#include "comm/bson.h"
#include "comm/json.h"

namespace {

struct Window {
  std::vector<comm::BsonPtr> docs;
  model::Database library;
  comm::Time end;
};

// The static map keeps one window per size for the life of the process, so both benchmarks decode
// the same documents and seeding stays outside their timed loops. References stay valid when
// another size is added, because std::map does not move its nodes.
const Window& Seeded(size_t n) {
  static std::map<size_t, Window> windows;
  Window& w = windows[n];
  if (!w.docs.empty()) return w;
  w.library.Assets.emplace();
  for (int d = 0; d < 8; ++d)
    w.library.Assets->push_back({.Id = comm::ObjectId::Generate().Hex(), .Label = "definition " + std::to_string(d),
                                 .Type = 10 * (d % 4 + 1)});
  const int64_t start = 1666260000;
  for (size_t i = 0; i < n; ++i) {
    // Snapshot i belongs to definition i % 8 and lies 10 * i seconds after the start, so one
    // definition gets a snapshot every 80 s: numbers 0, 8 and 16 fall at 0, 80 and 160 s.
    model::AssetCount s{.Id = comm::ObjectId::Generate(), .DefId = (*w.library.Assets)[i % 8].Id,
                        .Count = static_cast<int64_t>(i), .CreateTime = comm::Time::FromUnix(start + 10 * int64_t(i))};
    w.docs.push_back(comm::ToBson(s));
  }
  w.end = comm::Time::FromUnix(start + 10 * int64_t(n));
  return w;
}

void Answer(benchmark::State& state, int64_t step) {
  const Window& w = Seeded(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // The rows are decoded anew in each iteration because the thinning call below takes them by
    // move.
    api::HistoryWindow rows;
    for (const auto& d : w.docs) benchmark::DoNotOptimize(rows.Add(d.get()));
    api::CountHistory answer = api::ThinCountHistory(std::move(rows), w.library, w.end, step);
    auto [json, err] = comm::ToJson(answer);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void AllKept(benchmark::State& state) { Answer(state, 60); }
// At 80 s between snapshots of one definition, an hour spans 45 of them, while the 60 s step above
// is shorter than a single gap.
void Hourly(benchmark::State& state) { Answer(state, 3600); }

}  // namespace

BENCHMARK(AllKept)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(Hourly)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
