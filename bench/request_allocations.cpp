// bench_request_allocations: heap allocations the server makes for one
// request of the empty diagnostic route, with the service's whole chain
// (request metrics, request log, recovery, session, CORS, the group's
// logger, the result wrapper), counted by a global operator new that skips
// the client's own thread.
//
//   bench_request_allocations [REQUESTS] >/dev/null
//
// One kept-alive connection sends REQUESTS (default 20000) requests one
// after another after 2000 to warm up; the figures go to standard error.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "api/api.h"
#include "api/diagnostic_routes.h"
#include "api/handler.h"
#include "comm/error.h"

namespace {

std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocated_bytes{0};
thread_local bool uncounted = false;

void* Allocate(size_t size) {
  if (!uncounted) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(size_t size, std::align_val_t align) {
  if (!uncounted) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  const size_t a = static_cast<size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

// Sends the requests one at a time and reads each whole answer (a head
// without a body: the route answers Content-Length 0).
bool Drive(uint16_t port, int requests) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "GET /bench/test/print HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buf[4096];
  for (int i = 0; i < requests; ++i) {
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  api::engine::ServerOptions options;
  options.network_threads = 1;
  api::Service svc;
  svc.Engine = api::NewHttpEngine("bench-session-key", options);
  api::RouteGroup group = svc.NewRouteGroup("/bench");
  group.group->Use(api::Logger());
  group.GET("/test/print", api::Printa, api::engine::Runs::kInline);
  if (comm::Error err = svc.Engine->Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  std::thread server([&] { svc.Engine->Serve(); });
  uncounted = true;
  bool ok = Drive(svc.Engine->Port(), 2000);
  const uint64_t count_before = allocations.load();
  const uint64_t bytes_before = allocated_bytes.load();
  ok = ok && Drive(svc.Engine->Port(), requests);
  const uint64_t count = allocations.load() - count_before;
  const uint64_t bytes = allocated_bytes.load() - bytes_before;
  svc.Engine->Stop();
  server.join();
  if (!ok) {
    std::fprintf(stderr, "the requests failed\n");
    return 1;
  }
  std::fprintf(stderr, "%d requests: %.2f allocations and %.0f bytes a request (a new connection's own included)\n",
               requests, static_cast<double>(count) / requests, static_cast<double>(bytes) / requests);
  return 0;
}
