#include <chrono>
#include <string_view>

#include "bus/bus.h"
#include "metrics/metrics.h"

namespace bus {
namespace {

void HandleEvent(const char* actionName, natsMsg* msg) {
  std::string_view subject = natsMsg_GetSubject(msg);
  metrics::EventReceived(subject);
  model::AssetEvent event;
  std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  if (comm::FromJson(data, event)) return metrics::EventDropped(subject, "bad_json");
  auto start = std::chrono::steady_clock::now();
  if (const char* reason = AssetCountAction(actionName, event)) return metrics::EventDropped(subject, reason);
  metrics::EventStored(subject, std::chrono::steady_clock::now() - start);
}

}  // namespace

void AssetAddHandler(natsMsg* msg) { HandleEvent("add", msg); }
void AssetRemoveHandler(natsMsg* msg) { HandleEvent("remove", msg); }

}  // namespace bus
