#include "comm/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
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

// Installed by InstallSignalRelay, the relay's thread takes the signals with
// sigwait, blocked in every thread; installed by CancelOnSignal alone, a
// handler on whichever thread the signal reaches writes it to a pipe.
class SignalRelay {
 public:
  static SignalRelay& Get(bool blocked) {
    static SignalRelay* relay = new SignalRelay(blocked);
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

  void SetLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    limit_ = std::max<std::chrono::milliseconds>(limit, kLeast);
  }

  [[noreturn]] void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    // The relay's thread ends the process; this one waits for it.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    for (;;) pause();
  }

 private:
  // The process never ends sooner after a signal.
  static constexpr std::chrono::milliseconds kLeast{1000};

  explicit SignalRelay(bool blocked) {
    if (blocked) {
      thread_ = std::thread([this] { WaitBlocked(); });
      return;
    }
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
    thread_ = std::thread([this] { WaitPipe(); });
  }

  void WaitBlocked() {
    sigset_t set = EndSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    Relay();
  }

  void WaitPipe() {
    unsigned char c = 0;
    while (read(read_fd_, &c, 1) != 1) {
    }
    Relay();
  }

  // One second after the signal, or later, up to the limit, while the
  // orderly stop is not finished; then the exit.
  [[noreturn]] void Relay() {
    const auto signalled = std::chrono::steady_clock::now();
    std::vector<ContextPtr> contexts;
    {
      std::lock_guard lock(mu_);
      signalled_ = true;
      contexts.swap(contexts_);
    }
    for (auto& ctx : contexts) ctx->Cancel();
    std::this_thread::sleep_until(signalled + kLeast);
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, signalled + limit_, [this] { return finished_; });
    }
    ExitWhenOutputIdle(1, std::chrono::milliseconds(250));
  }

  int read_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool finished_ = false;
  std::chrono::milliseconds limit_ = kLeast;
  std::vector<ContextPtr> contexts_;
  // Takes the signal and ends the process; joined by Finish.
  std::thread thread_;
};

}  // namespace

void InstallSignalRelay() {
  // Blocked here and so in every thread started from here on: no call of
  // theirs is cut short by the signals (EINTR).
  sigset_t set = EndSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  (void)SignalRelay::Get(true);
}

void CancelOnSignal(ContextPtr ctx) { SignalRelay::Get(false).Add(std::move(ctx)); }

void SetSignalStopLimit(std::chrono::milliseconds limit) { SignalRelay::Get(false).SetLimit(limit); }

void FinishSignalStop() { SignalRelay::Get(false).Finish(); }

}  // namespace comm
