// vorl-configer NATS_URL FILE: serves the keys of the YAML file FILE to the
// configuration requests on NATS until SIGINT or SIGTERM.

#include <cstdio>

#include "comm/nats.h"
#include "tools/configer/configer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NATS_URL FILE\n", argv[0]);
    return 2;
  }
  auto [values, err] = configer::LoadValues(argv[2]);
  if (err) {
    std::fprintf(stderr, "vorl-configer: %s\n", err.Message().c_str());
    return 2;
  }
  auto shared = std::make_shared<const configer::Values>(std::move(values));
  auto [bus, berr] = comm::NewNatsBus2(argv[1], -1, 1, {}, configer::MakeReplyers(shared));
  if (berr) return 2;
  bus->Run();
}
