#include <string_view>

#include "bus/bus.h"

namespace bus {
namespace {

void HandleEvent(const char* actionName, natsMsg* msg) {
  model::AssetEvent event;
  std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  if (comm::FromJson(data, event)) return;
  AssetCountAction(actionName, event);
}

}  // namespace

void AssetAddHandler(natsMsg* msg) { HandleEvent("add", msg); }
void AssetRemoveHandler(natsMsg* msg) { HandleEvent("remove", msg); }

}  // namespace bus
