// vorl-pack LOCAL_NATS_URL REMOTE_NATS_URL PACK: the pack service of PACK.
// Services reach it on the local bus; the remote bus reaches the streams.
// Runs until SIGINT or SIGTERM.

#include <chrono>
#include <cstdio>
#include <thread>

#include "comm/nats.h"
#include "tools/pack/pack_service.h"

int main(int argc, char** argv) {
  if (argc != 4 || argv[3][0] == '\0') {
    std::fprintf(stderr, "usage: %s LOCAL_NATS_URL REMOTE_NATS_URL PACK\n", argv[0]);
    return 2;
  }
  auto [remote, rerr] = comm::NewNatsBus(argv[2], -1, 1);
  if (rerr) return 2;
  auto [local, lerr] = comm::NewNatsBus(argv[1], -1, 1);
  if (lerr) return 2;
  local->AddReplyers(pack::MakeReplyers(argv[3], local, remote));

  // Pull registrations need the remote bus running before they are served.
  std::thread([bus = remote] { bus->Run(); }).detach();
  while (!remote->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  local->Run();
}
