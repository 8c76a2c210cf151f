#include "api/engine/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "api/engine/connection.h"
#include "api/engine/handler_pool.h"
#include "api/engine/response_head.h"
#include "comm/output.h"

namespace api::engine {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Refused connections answered 503 and drained at the same time; past it a
// refused one is answered without waiting (RefuseNow).
constexpr size_t kMaxRefusing = 1024;

// How long after a peak of connections has ended its memory is given back:
// by then the closes of the wave are done.
constexpr auto kTrimAfter = std::chrono::milliseconds(500);

// The peer's address as text (an IPv4-mapped one as IPv4); empty when unknown.
std::string PeerAddress(const Socket& socket) {
  error_code ec;
  net::ip::address peer = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) peer = net::ip::make_address_v4(net::ip::v4_mapped, peer.to_v6());
  return peer.to_string();
}

// The 503 when too many are being answered already: written without
// waiting, with what the client has sent read first so that closing does
// not reset the connection under the answer.
void RefuseNow(Socket& socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  char sink[16384];
  for (int i = 0; i < 4 && !ec; ++i) socket.read_some(net::buffer(sink), ec);
  ec = {};
  socket.write_some(net::buffer(BusyBytes()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// Lets the process hold as many descriptors as the connection caps need,
// up to the hard limit.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

std::vector<std::unique_ptr<net::io_context>> MakeContexts(int threads) {
  std::vector<std::unique_ptr<net::io_context>> out;
  for (int i = 0; i < std::max(threads, 1); ++i) out.push_back(std::make_unique<net::io_context>(1));
  return out;
}

Admission::Limits AdmissionLimits(const ServerOptions& options, std::function<void()> on_peak_over) {
  Admission::Limits limits;
  limits.max_connections = options.max_connections;
  limits.max_connections_per_client = options.max_connections_per_client;
  limits.operators = options.operators;
  if (!limits.operators) limits.operators = TrustedProxies::Parse("127.0.0.1 ::1").value;
  limits.proxies = options.trusted_proxies;
  limits.max_connections_per_proxy =
      options.max_connections_per_proxy > 0 ? options.max_connections_per_proxy : options.max_connections / 2;
  limits.byte_budget = options.body_budget;
  limits.byte_budget_per_client = options.body_budget_per_client;
  limits.max_refusing = kMaxRefusing;
  limits.on_peak_over = std::move(on_peak_over);
  return limits;
}

std::unique_ptr<TaskQueue> PoolFor(const ServerOptions& options) {
  return std::make_unique<HandlerPool>(
      static_cast<size_t>(options.handler_threads > 0 ? options.handler_threads : 1), options.max_queued,
      options.max_queued_per_client > 0 ? options.max_queued_per_client : options.max_queued / 4,
      ThreadShare{.most = options.handler_threads_per_client, .fair = options.fair_thread_share});
}

}  // namespace

Server::Server(const Engine& engine, const ServerOptions& options) : Server(engine, options, PoolFor(options)) {}

Server::Server(const Engine& engine, const ServerOptions& options, std::unique_ptr<TaskQueue> queue)
    : ConnectionHost(engine, options, AdmissionLimits(options, [this] { TrimAfterPeak(); })),
      iocs_(MakeContexts(options.network_threads)),
      listener_(iocs_, [this](Socket socket, size_t loop) { Adopt(std::move(socket), loop); }),
      queue_(std::move(queue)) {
  for (auto& ioc : iocs_) {
    work_.push_back(net::make_work_guard(*ioc));
    sweepers_.push_back(std::make_unique<DeadlineSweeper>(*ioc));
  }
}

Server::~Server() {
  Stop();
  queue_->Shutdown();
}

void Server::Adopt(Socket socket, size_t loop) {
  error_code ec;
  // Answers go out at once instead of waiting for the client's delayed
  // acknowledgement of a previous segment.
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer = PeerAddress(socket);
  ConnectionHost& host = *this;
  if (Admission::Slot slot = admission_.Admit(peer)) {
    std::make_shared<Connection>(std::move(socket), host, std::move(peer), std::move(slot))->Start(*sweepers_[loop]);
  } else if (Admission::Slot refusal = admission_.Refusal()) {
    const bool probe = !options_.operator_routes.empty() && admission_.IsOperator(peer);
    auto connection = std::make_shared<Connection>(std::move(socket), host, std::move(peer), std::move(refusal));
    if (probe) {
      connection->Probe(*sweepers_[loop]);
    } else {
      connection->Refuse(*sweepers_[loop]);
    }
  } else {
    RefuseNow(socket);
  }
}

bool Server::Enqueue(const std::string& client, std::function<void()> task) {
  if (queue_->Enqueue(client, std::move(task))) return true;
  if (options_.on_queue_full) options_.on_queue_full();
  return false;
}

void Server::Dequeued(Clock::duration waited) {
  if (options_.on_queue_wait) options_.on_queue_wait(waited);
}

void Server::TrimAfterPeak() {
  // Once stopped the event loops are going, and their connections with them.
  if (Stopped() || trim_pending_.exchange(true)) return;
  auto timer = std::make_shared<net::steady_timer>(*iocs_.front(), kTrimAfter);
  timer->async_wait([this, timer](error_code ec) {
    trim_pending_.store(false);
    if (!ec) malloc_trim(0);
  });
}

void Server::OnEverySweeper(void (DeadlineSweeper::*step)()) {
  for (size_t i = 0; i < iocs_.size(); ++i) {
    net::post(*iocs_[i], [sweeper = sweepers_[i].get(), step] { (sweeper->*step)(); });
  }
}

void Server::Run() {
  if (!listener_.IsOpen() || !Advance(State::kServing)) return;
  RaiseDescriptorLimit(static_cast<rlim_t>(options_.max_connections + kMaxRefusing + 1024));
  OnEverySweeper(&DeadlineSweeper::Start);
  listener_.Start();
  // Network threads never wait for standard output: a line that finds no room is dropped.
  std::vector<std::thread> threads;
  for (size_t i = 1; i < iocs_.size(); ++i) {
    threads.emplace_back([ioc = iocs_[i].get()] {
      comm::SetThreadOutputWait(std::chrono::milliseconds(0));
      ioc->run();
    });
  }
  comm::SetThreadOutputWait(std::chrono::milliseconds(0));
  iocs_.front()->run();
  comm::SetThreadOutputWait(comm::kDefaultOutputWait);
  for (auto& t : threads) t.join();
  queue_->Shutdown();
}

void Server::CloseIdle() {
  Advance(State::kDraining);
  OnEverySweeper(&DeadlineSweeper::CloseIdle);
}

bool Server::WaitForConnections(Clock::time_point deadline) {
  for (;;) {
    if (admission_.Open() == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Server::CutShort() {
  Advance(State::kDraining);
  OnEverySweeper(&DeadlineSweeper::CutShort);
}

void Server::Stop() {
  if (state_.exchange(State::kStopped) == State::kStopped) return;
  listener_.Close();
  for (auto& guard : work_) guard.reset();
  for (auto& ioc : iocs_) ioc->stop();
}

}  // namespace api::engine
