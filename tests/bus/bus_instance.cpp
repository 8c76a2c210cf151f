// A second service instance for the intake tests: the service's bus on the
// NATS at argv[1] and the database handle of the connection string argv[2].
// Prints "bus instance ready" once its subscriptions are at the server, then
// runs the bus until it is killed.
#include "bus/bus.h"
#include "comm/nats_config_mongo.h"
#include "comm/output.h"
#include "db/db.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  conf::AppConf app;
  app.Nats.Url = argv[1];
  app.Nats.MaxReconnect = -1;
  app.Nats.ReconnDelaySecond = 1;
  auto gate = std::make_shared<bus::DatabaseGate>();
  auto bus = bus::NewNatsBus(app, std::make_shared<bus::Intake>(app.Nats, gate));
  if (natsConnection_FlushTimeout(bus->Connection(), 5000) != NATS_OK) return 3;
  auto [mongo, err] = comm::createMongo(argv[2]);
  if (err) return 4;
  gate->Open(std::make_shared<db::MongoDB>(*mongo));
  comm::Println("bus instance ready");
  bus->Run();
}
