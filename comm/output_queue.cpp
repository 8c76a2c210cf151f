#include "comm/output_queue.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <climits>
#include <utility>

namespace comm {
namespace {

// Takes the lock after a short spin: it is held for an append, and a
// thread put to sleep for it costs a system call for itself and one for
// the thread that wakes it (measured: 0.25 futex calls a request with four
// network threads logging).
void LockSpinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 100; ++i) {
    if (lock.try_lock()) return;
    __builtin_ia32_pause();
  }
  lock.lock();
}

}  // namespace

namespace {

bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

OutputQueue::OutputQueue(int fd, size_t max_queued, DropReport report)
    : fd_(fd),
      regular_file_(IsRegularFile(fd)),
      max_queued_(max_queued),
      block_size_(std::clamp<size_t>(max_queued / 8, 4096, 64 * 1024)),
      report_(std::move(report)),
      writer_([this] { Run(); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_cv_.notify_one();
  // Joined before the mutex and condition variables that the thread uses are destroyed.
  writer_.join();
}

void OutputQueue::Write(std::string_view text, Hook hook) {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return !closed_ && HasRoom(text.size()); });
  Queue(lock, text, hook);
}

bool OutputQueue::TryWrite(std::string_view text, std::chrono::milliseconds wait, Hook hook) {
  std::unique_lock lock(mu_, std::defer_lock);
  LockSpinning(lock);
  if (!closed_ && !HasRoom(text.size()) && !stalled_ && wait.count() > 0) {
    if (!room_cv_.wait_for(lock, wait, [&] { return closed_ || stalled_ || HasRoom(text.size()); })) {
      stalled_ = true;
      room_cv_.notify_all();  // the other bounded waits give up too
    }
  }
  if (closed_) return false;  // the process is ending; this text was never to be written
  if (!HasRoom(text.size())) {
    uint64_t lines = std::max<uint64_t>(1, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
    dropped_lines_ += lines;
    unreported_lines_ += lines;
    return false;
  }
  Queue(lock, text, hook);
  return true;
}

uint64_t OutputQueue::DroppedLines() {
  std::lock_guard lock(mu_);
  return dropped_lines_;
}

void OutputQueue::SetMaxQueued(size_t max_queued) {
  {
    std::lock_guard lock(mu_);
    // Lowering the bound discards nothing already queued; raising it may admit waiting callers,
    // hence the wake-up.
    max_queued_ = max_queued;
  }
  room_cv_.notify_all();
}

void OutputQueue::Queue(std::unique_lock<std::mutex>& lock, std::string_view text, Hook hook) {
  // The caller holds the lock and has checked for room; this method releases the lock. The writer
  // sleeps only while blocks_ is empty, so only the first text after that needs to wake it.
  const bool was_empty = blocks_.empty();
  if (!text.empty()) {
    // A text is never split: with blocks of 4096 bytes, 200 bytes after 4000 open a new block, and
    // a text of 10,000 gets one to itself.
    if (blocks_.empty() || (!blocks_.back().text.empty() && blocks_.back().text.size() + text.size() > block_size_)) {
      if (spare_.empty()) {
        blocks_.emplace_back();
      } else {
        blocks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    Block& block = blocks_.back();
    block.text.append(text);
    block.ends.push_back(block.text.size());
    queued_ += text.size();
    queued_total_ += text.size();
  }
  // Still under the lock, so hooks run in queue order; a hook must not call back into the queue.
  if (hook) hook(text);
  lock.unlock();
  if (was_empty && !text.empty()) queued_cv_.notify_one();
}

bool OutputQueue::Flush(std::chrono::milliseconds stall, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  const uint64_t target = queued_total_;
  const auto give_up = Clock::now() + limit;
  while (done_total_ < target) {
    const uint64_t before = done_total_;
    // Each turn waits for some progress, so every write restarts the stall time, while give_up
    // stays fixed.
    auto until = std::min(give_up, Clock::now() + stall);
    progress_cv_.wait_until(lock, until, [&] { return done_total_ != before; });
    if (done_total_ == before || (done_total_ < target && Clock::now() >= give_up)) return false;
  }
  return true;
}

bool OutputQueue::Close(std::chrono::milliseconds stall, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a text is either queued before this and covered by the flush, or
    // refused.
    closed_ = true;
  }
  return Flush(stall, limit);
}

void OutputQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_cv_.wait(lock, [&] { return !blocks_.empty() || stopping_; });
    // When stopping, blocks still queued are written first; the thread ends only once none are
    // left.
    if (blocks_.empty()) return;
    if (!stopping_ && blocks_.size() == 1 && blocks_.front().text.size() < block_size_ / 2) {
      // Woken for a little text: let more gather first, so that a busy
      // service wakes this thread once per batch, not once per line.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      lock.lock();
    }
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    queued_ -= block.text.size();
    stalled_ = false;
    const uint64_t dropped = std::exchange(unreported_lines_, 0);
    lock.unlock();
    room_cv_.notify_all();
    // Taking a block means the last one was written: writing goes on.
    if (dropped > 0 && report_) report_(dropped);
    WriteBlock(block);
    block.text.clear();
    block.ends.clear();
    lock.lock();
    // A cleared block keeps its capacity for Queue to use again; at most two are kept.
    if (spare_.size() < 2) spare_.push_back(std::move(block));
  }
}

void OutputQueue::WriteBlock(const Block& block) {
  if (regular_file_) return WriteFully(block.text.data(), block.text.size());
  size_t start = 0;
  for (size_t i = 0; i < block.ends.size();) {
    size_t end = block.ends[i++];
    while (i < block.ends.size() && block.ends[i] - start <= PIPE_BUF) end = block.ends[i++];
    WriteFully(block.text.data() + start, end - start);
    start = end;
  }
}

void OutputQueue::WriteFully(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      Done(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else {
      if (!failSaid_) {
        // Once, on standard error: a closed pipe (EPIPE) ends the output, not the process.
        failSaid_ = true;
        std::string line = "vorl: writing to descriptor " + std::to_string(fd_) + " failed (" +
                           (n < 0 ? std::strerror(errno) : "nothing written") + "): its lines are dropped from here on\n";
        if (fd_ != STDERR_FILENO) (void)!::write(STDERR_FILENO, line.data(), line.size());
      }
      Done(size);  // nobody can take it: dropped
      return;
    }
  }
}

// Called without mu_ held, after each partial write, so Flush also sees slow progress.
void OutputQueue::Done(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    done_total_ += bytes;
  }
  progress_cv_.notify_all();
}

}  // namespace comm
