#include "comm/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "comm/error.h"
#include "comm/output.h"

namespace comm {
namespace {

int signal_write_fd = -1;

sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

class SignalRelay {
 public:
  static SignalRelay& Get() {
    static SignalRelay* relay = new SignalRelay();
    return *relay;
  }

  void Add(ContextPtr ctx) {
    {
      std::lock_guard lock(mu_);
      if (!signalled_) {
        contexts_.push_back(std::move(ctx));
        return;
      }
    }
    ctx->Cancel();
  }

 private:
  SignalRelay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw Exception("signal pipe: cannot be made");
    read_fd_ = fds[0];
    signal_write_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      unsigned char c = static_cast<unsigned char>(sig);
      ssize_t n = write(signal_write_fd, &c, 1);
      (void)n;
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::thread([this] { Wait(); }).detach();
  }

  void Wait() {
    sigset_t set = EndSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    unsigned char c = 0;
    while (read(read_fd_, &c, 1) != 1) {
    }
    std::vector<ContextPtr> contexts;
    {
      std::lock_guard lock(mu_);
      signalled_ = true;
      contexts.swap(contexts_);
    }
    for (auto& ctx : contexts) ctx->Cancel();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ExitWhenOutputIdle(1, std::chrono::milliseconds(250));
  }

  int read_fd_ = -1;
  std::mutex mu_;
  bool signalled_ = false;
  std::vector<ContextPtr> contexts_;
};

}  // namespace

void InstallSignalRelay() {
  // Only the relay's thread takes the signals: no other thread started from
  // here on sees a call cut short by them (EINTR).
  sigset_t set = EndSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  (void)SignalRelay::Get();
}

void CancelOnSignal(ContextPtr ctx) { SignalRelay::Get().Add(std::move(ctx)); }

}  // namespace comm
