// The writer of printed text: whole texts in order from many threads, no
// caller held up by a reader that does not read, bounded memory, and the
// waits an exit relies on.
#include "comm/output_queue.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cores.h"
#include "tests/support/lines.h"

namespace {

using namespace std::chrono_literals;

// A pipe whose read end is drained by a thread once Drain is called.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r_ = fds[0];
    w_ = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    if (reader_.joinable()) reader_.join();
    ::close(r_);
  }
  int WriteFd() const { return w_; }
  int Capacity() const { return fcntl(r_, F_GETPIPE_SZ); }
  // Bytes the pipe holds now.
  int Pending() const {
    int n = 0;
    ioctl(r_, FIONREAD, &n);
    return n;
  }
  // What the pipe holds now, read without waiting for more.
  std::string Held() {
    int n = 0;
    ioctl(r_, FIONREAD, &n);
    std::string out(static_cast<size_t>(n), '\0');
    for (size_t got = 0; got < out.size();) {
      ssize_t k = ::read(r_, out.data() + got, out.size() - got);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    return out;
  }
  // Reads until the write end closes, calling `after_read` with the bytes
  // read so far after each read.
  void Drain(std::function<void(size_t)> after_read = {}) {
    reader_ = std::thread([this, after_read] {
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(r_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text_.append(buf, static_cast<size_t>(n));
        read_total_ += static_cast<size_t>(n);
        if (after_read) after_read(read_total_);
      }
    });
  }
  void CloseWrite() {
    if (w_ >= 0) ::close(w_);
    w_ = -1;
  }
  // All that was read; call after CloseWrite.
  const std::string& Text() {
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  int r_ = -1, w_ = -1;
  std::thread reader_;
  std::string text_;
  size_t read_total_ = 0;
};

std::string Line(int thread, int i, size_t pad) {
  return "t" + std::to_string(thread) + " " + std::to_string(i) + " " + std::string(pad, 'x') + "\n";
}

// A regular file the queue writes to; its text once the queue is gone.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/vorl-output-queue-XXXXXX";
    fd_ = ::mkstemp(name);
    if (fd_ < 0) throw std::runtime_error("mkstemp");
    ::unlink(name);
  }
  ~TempFile() { ::close(fd_); }
  int WriteFd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_ = -1;
};

// Every line whole, each thread's lines in the order written, none lost:
// short lines batched together, lines longer than PIPE_BUF, and texts
// larger than the queue's whole bound (taken once the queue is empty, so
// they wait for the others but never for ever); to a pipe and to a
// regular file (written a block at a time).
TEST(OutputQueue, LinesFromManyThreadsArriveWholeAndInOrder) {
  const int threads = std::max(4, 2 * UsableCores());
  constexpr size_t kBound = 64 * 1024;
  struct Case {
    size_t pad;
    int per_thread;
  };
  for (const bool to_file : {false, true})
  for (const Case& c : {Case{20, 2000}, Case{PIPE_BUF + 500, 100}, Case{3 * kBound, 4}}) {
    const size_t pad = c.pad;
    const int per_thread = c.per_thread;
    SCOPED_TRACE(std::to_string(pad) + (to_file ? " to a file" : " to a pipe"));
    Pipe pipe;
    TempFile file;
    pipe.Drain();
    {
      comm::OutputQueue queue(to_file ? file.WriteFd() : pipe.WriteFd(), kBound);
      std::atomic<int> finished{0};
      std::vector<std::thread> writers;
      for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0; i < per_thread; ++i) queue.Write(Line(t, i, pad));
          finished.fetch_add(1);
        });
      }
      for (auto deadline = std::chrono::steady_clock::now() + 60s;
           finished.load() < threads && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
      if (finished.load() < threads) {
        // The writers that wait can never be joined: end the test here.
        ADD_FAILURE() << threads - finished.load() << " writers still wait after 60 s (line of " << pad << " bytes)";
        std::fflush(stdout);
        std::_Exit(1);
      }
      for (auto& w : writers) w.join();
    }
    pipe.CloseWrite();
    std::vector<int> next(static_cast<size_t>(threads), 0);
    size_t bad = 0;
    for (const std::string& line : SplitLines(to_file ? file.Text() : pipe.Text())) {
      int t = -1, i = -1;
      char rest[8] = {0};
      if (std::sscanf(line.c_str(), "t%d %d %1s", &t, &i, rest) != 3 || t < 0 || t >= threads ||
          line.size() + 1 != Line(t, i, pad).size() || line.find_first_not_of('x', line.rfind(' ') + 1) != std::string::npos ||
          i != next[static_cast<size_t>(t)]++) {
        if (bad++ < 3) ADD_FAILURE() << "line: " << line.substr(0, 80);
      }
    }
    EXPECT_EQ(bad, 0u);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], per_thread) << "thread " << t;
  }
}

// Nobody reads: the callers go on until the bound, and what the pipe holds
// when the writer is stuck ends with a whole line.
TEST(OutputQueue, StalledReaderHoldsUpNoCallerBelowTheBound) {
  Pipe pipe;
  const size_t bound = 256 * 1024;
  auto queue = std::make_unique<comm::OutputQueue>(pipe.WriteFd(), bound);
  const std::string line = std::string(999, 'y') + "\n";
  // More than the pipe holds, less than the bound.
  const size_t lines = (static_cast<size_t>(pipe.Capacity()) + bound / 2) / line.size();
  auto done = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < lines; ++i) queue->Write(line);
  });
  if (done.wait_for(30s) != std::future_status::ready) {
    pipe.Drain();
    done.wait();
    FAIL() << "a caller waited for the reader";
  }
  EXPECT_FALSE(queue->Flush(200ms, 2s)) << "flushed although nothing reads";
  std::string held = pipe.Held();
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.size() % line.size(), 0u) << held.size() << " bytes held";
  EXPECT_EQ(held.back(), '\n');
  // Once read again, the rest follows, none lost.
  pipe.Drain();
  EXPECT_TRUE(queue->Close(5s, 60s));
  queue.reset();
  pipe.CloseWrite();
  EXPECT_EQ(held.size() + pipe.Text().size(), lines * line.size());
}

// A slow reader: callers wait for room instead of queueing without end, and
// every line still arrives.
TEST(OutputQueue, MemoryStaysBoundedForASlowReader) {
  Pipe pipe;
  const size_t bound = 32 * 1024;
  const std::string line = std::string(299, 'z') + "\n";
  // Counted before each Write, so never behind what was read.
  std::atomic<size_t> accepted{0};
  std::atomic<size_t> worst{0};
  pipe.Drain([&](size_t read_total) {
    size_t ahead = accepted.load() - read_total;
    if (ahead > worst.load()) worst.store(ahead);
    std::this_thread::sleep_for(100us);
  });
  const int writers = std::max(2, UsableCores());
  const size_t per_writer = 4 * 1024 * 1024 / line.size() / static_cast<size_t>(writers);
  {
    comm::OutputQueue queue(pipe.WriteFd(), bound);
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([&] {
        for (size_t i = 0; i < per_writer; ++i) {
          accepted.fetch_add(line.size());
          queue.Write(line);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(queue.Close(5s, 120s));
  }
  pipe.CloseWrite();
  EXPECT_EQ(pipe.Text().size(), per_writer * static_cast<size_t>(writers) * line.size());
  // queued + the batch being written + the pipe's content + a line per caller
  EXPECT_LE(worst.load(), 2 * bound + static_cast<size_t>(writers + 1) * line.size() +
                              static_cast<size_t>(pipe.Capacity()));
}

// Nobody reads: past the bound TryWrite drops instead of waiting (after its
// own wait, or at once once a wait has run out), counts the lines, and the
// writer tells the count once it writes again; what was queued arrives, what
// was dropped does not.
TEST(OutputQueue, TryWriteDropsPastTheBoundAndTellsOnceWritingGoesOn) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
  };
  for (const Case& c : {Case{"no wait", 0ms}, Case{"bounded wait", 200ms}}) {
    SCOPED_TRACE(c.name);
    static std::mutex mu;
    static std::vector<uint64_t> reports;
    reports.clear();
    Pipe pipe;
    const size_t bound = 16 * 1024;
    auto queue = std::make_unique<comm::OutputQueue>(pipe.WriteFd(), bound, [](uint64_t lines) {
      std::lock_guard lock(mu);
      reports.push_back(lines);
    });
    // Two lines a text. First the pipe is filled, so that the writer is stuck.
    const std::string text = std::string(98, 'k') + "\n" + std::string(99, 'k') + "\n";
    const size_t first = static_cast<size_t>(pipe.Capacity()) / text.size() + 1;
    for (size_t i = 0; i < first; ++i) queue->Write(text);
    // Full once nothing more gets in for a while (the kernel keeps a pipe in
    // pages, so a stuck writer may leave it short of its capacity).
    for (int last = -1, now = pipe.Pending(), i = 0; (now != last || now == 0) && i < 600; now = pipe.Pending(), ++i) {
      last = now;
      std::this_thread::sleep_for(100ms);
    }
    const size_t texts = 4 * bound / text.size();
    auto done = std::async(std::launch::async, [&] {
      size_t kept = 0;
      for (size_t i = 0; i < texts; ++i) kept += queue->TryWrite(text, c.wait) ? 1 : 0;
      return kept;
    });
    if (done.wait_for(60s) != std::future_status::ready) {
      pipe.Drain();
      done.wait();
      FAIL() << "TryWrite waited for the reader";
    }
    const size_t kept = done.get();
    ASSERT_LT(kept, texts);
    EXPECT_EQ(queue->DroppedLines(), 2 * (texts - kept));
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(reports.empty()) << "told before writing went on";
    }
    // Read again: the queued texts arrive, and the count is told once.
    pipe.Drain();
    EXPECT_TRUE(queue->Close(5s, 60s));
    queue.reset();
    pipe.CloseWrite();
    EXPECT_EQ(pipe.Text().size(), (first + kept) * text.size());
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, (std::vector<uint64_t>{2 * (texts - kept)}));
  }
}

// The hook sees each text once, in the order queued, empty ones included.
TEST(OutputQueue, HookSeesEachTextInOrder) {
  static std::vector<std::string> seen;
  seen.clear();
  Pipe pipe;
  pipe.Drain();
  {
    comm::OutputQueue queue(pipe.WriteFd(), 1024);
    for (const char* t : {"a\n", "", "bc", "\n"}) queue.Write(t, [](std::string_view s) { seen.emplace_back(s); });
    queue.Write("unseen\n");
  }
  pipe.CloseWrite();
  EXPECT_EQ(seen, (std::vector<std::string>{"a\n", "", "bc", "\n"}));
  EXPECT_EQ(pipe.Text(), "a\nbc\nunseen\n");
}

}  // namespace
