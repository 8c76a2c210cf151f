#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace comm {

// Text for one file descriptor, written by a thread of its own: a caller only
// appends under a short lock, so a slow reader holds up no caller until
// `max_queued` bytes wait (then callers wait for room; a text is always taken
// when nothing waits). Each text is handed to write(2) whole and in order;
// texts that fit together in PIPE_BUF bytes share one call, so that on a pipe
// an exit never cuts one of them. Memory: the queued bytes plus the batch
// being written, each at most `max_queued` or one larger text.
class OutputQueue {
 public:
  // Called under the queue's lock with each text just queued.
  using Hook = void (*)(std::string_view text);

  OutputQueue(int fd, size_t max_queued);
  // Writes what is queued, then stops the thread.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void Write(std::string_view text, Hook hook = nullptr);
  // Waits until everything queued before the call is written; gives up after
  // `stall` without a byte written or after `limit` in all. True when written.
  bool Flush(std::chrono::milliseconds stall, std::chrono::milliseconds limit);
  // Takes no more text (later Writes wait for ever), then flushes.
  bool Close(std::chrono::milliseconds stall, std::chrono::milliseconds limit);

 private:
  void Run();
  void WriteBatch(const std::string& batch, const std::vector<size_t>& ends);
  void WriteFully(const char* data, size_t size);
  void Done(size_t bytes);

  const int fd_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable queued_cv_;    // text queued, or stopping
  std::condition_variable room_cv_;      // the queue was taken by the writer
  std::condition_variable progress_cv_;  // bytes written
  std::string queue_;
  std::vector<size_t> ends_;  // end offset of each text in queue_
  uint64_t queued_total_ = 0;
  uint64_t done_total_ = 0;  // written, or dropped on a write error
  bool closed_ = false;
  bool stopping_ = false;
  std::thread writer_;  // last: started once the rest is ready
};

}  // namespace comm
