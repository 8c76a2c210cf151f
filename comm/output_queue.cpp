#include "comm/output_queue.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace comm {

OutputQueue::OutputQueue(int fd, size_t max_queued)
    : fd_(fd), max_queued_(max_queued), writer_([this] { Run(); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_cv_.notify_one();
  writer_.join();
}

void OutputQueue::Write(std::string_view text, Hook hook) {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return !closed_ && (queue_.empty() || queue_.size() + text.size() <= max_queued_); });
  bool was_empty = queue_.empty();
  if (!text.empty()) {
    queue_.append(text);
    ends_.push_back(queue_.size());
    queued_total_ += text.size();
  }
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
    auto until = std::min(give_up, Clock::now() + stall);
    progress_cv_.wait_until(lock, until, [&] { return done_total_ != before; });
    if (done_total_ == before || (done_total_ < target && Clock::now() >= give_up)) return false;
  }
  return true;
}

bool OutputQueue::Close(std::chrono::milliseconds stall, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  return Flush(stall, limit);
}

void OutputQueue::Run() {
  std::string batch;
  std::vector<size_t> ends;
  std::unique_lock lock(mu_);
  for (;;) {
    queued_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    batch.swap(queue_);
    ends.swap(ends_);
    lock.unlock();
    room_cv_.notify_all();
    WriteBatch(batch, ends);
    batch.clear();
    ends.clear();
    lock.lock();
  }
}

void OutputQueue::WriteBatch(const std::string& batch, const std::vector<size_t>& ends) {
  size_t start = 0;
  for (size_t i = 0; i < ends.size();) {
    size_t end = ends[i++];
    while (i < ends.size() && ends[i] - start <= PIPE_BUF) end = ends[i++];
    WriteFully(batch.data() + start, end - start);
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
      Done(size);  // nobody can take it: dropped
      return;
    }
  }
}

void OutputQueue::Done(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    done_total_ += bytes;
  }
  progress_cv_.notify_all();
}

}  // namespace comm
