#include "comm/last_words.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "comm/output.h"

namespace comm {
namespace {

std::atomic<bool> explained{false};

// Signals whose default ends the process (SIGINT and SIGTERM have the
// orderly stop; SIGKILL and SIGSTOP cannot be caught).
constexpr int kEnding[] = {SIGHUP,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,    SIGSEGV, SIGUSR1,
                           SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSTKFLT, SIGIO,   SIGPWR,  SIGSYS};
struct sigaction previous[NSIG];

void WriteAll(const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDERR_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteText(const char* text) { WriteAll(text, strlen(text)); }

void WriteNumber(long n) {
  char digits[24];
  int at = sizeof digits;
  bool negative = n < 0;
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
  do {
    digits[--at] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0 && at > 1);
  if (negative) digits[--at] = '-';
  WriteAll(digits + at, sizeof digits - static_cast<size_t>(at));
}

// Async-signal-safe: only write(2) and the signal calls.
void OnEndingSignal(int sig, siginfo_t* info, void*) {
  if (!explained.exchange(true)) {
    WriteText("vorl: ended by signal SIG");
    const char* abbrev = sigabbrev_np(sig);
    WriteText(abbrev ? abbrev : "?");
    WriteText(" (");
    const char* what = sigdescr_np(sig);
    WriteText(what ? what : "unknown");
    WriteText(")");
    if (info && info->si_code <= 0) {  // sent by a process, not raised by a fault
      WriteText(" from pid ");
      WriteNumber(info->si_pid);
    }
    WriteText("\n");
  }
  // A fault goes back to the handler that was there before (a sanitizer's
  // report, or the default) and happens again on return; a signal sent by a
  // process ends it as the default does. Either way with its core dump.
  const bool fault = info && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
  if (fault) {
    sigaction(sig, &previous[sig], nullptr);
    return;
  }
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

[[noreturn]] void OnTerminate() {
  if (!explained.exchange(true)) {
    std::string what = "no exception";
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = std::string("exception: ") + ex.what();
      } catch (...) {
        what = "exception of an unknown type";
      }
    }
    (void)FlushOutput(std::chrono::milliseconds(250));
    std::string line = "vorl: std::terminate called (" + what + ")\n";
    WriteAll(line.data(), line.size());
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
  }
  std::abort();
}

void OnExit(int status, void*) {
  if (explained.exchange(true)) return;
  (void)FlushOutput(std::chrono::milliseconds(250));
  WriteText("vorl: exit(");
  WriteNumber(status);
  WriteText(") called outside the service's own exits\n");
}

}  // namespace

void InstallLastWords() {
  // Sockets and pipes: EPIPE for the caller instead of a silent end.
  signal(SIGPIPE, SIG_IGN);
  for (int sig : kEnding) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0) continue;
    // Only where nothing else took the signal, or where a sanitizer did.
    const bool taken = (now.sa_flags & SA_SIGINFO) ? now.sa_sigaction != nullptr : now.sa_handler != SIG_DFL;
    const bool sanitizer = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT;
    if (taken && !sanitizer) continue;
    previous[sig] = now;
    struct sigaction sa {};
    sa.sa_sigaction = OnEndingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(OnTerminate);
  on_exit(OnExit, nullptr);
  // Where a collector keeps the dumps (a core_pattern that pipes them to
  // one), the soft limit does not hold them back; a dump into the working
  // directory stays as the limit says.
  std::string pattern;
  if (FILE* f = std::fopen("/proc/sys/kernel/core_pattern", "r")) {
    pattern.resize(1);
    if (std::fread(pattern.data(), 1, 1, f) != 1) pattern.clear();
    std::fclose(f);
  }
  rlimit core{};
  if (pattern == "|" && getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != core.rlim_max) {
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
  }
}

void ExitExplained() { explained = true; }

}  // namespace comm
