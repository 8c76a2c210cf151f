// Connects to NATS (argv[1]), answers "pong" on the subject argv[2] and runs
// the bus until a signal ends the process.
#include "comm/nats.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto replyer = comm::MakeReplyer<std::string>(argv[2], [](natsMsg*, std::string&) -> comm::AnyValue {
    return std::string("pong");
  });
  auto [bus, err] = comm::NewNatsBus2(argv[1], -1, 1, {}, {replyer});
  if (err) return 3;
  bus->Run();
}
