#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace comm {

// Text for one file descriptor, written by a thread of its own: a caller only
// appends under a short lock, so a slow reader holds up no caller until
// `max_queued` bytes wait (then Write waits for room, TryWrite for a bounded
// time or not at all; a text is always taken when nothing waits). The texts are queued in blocks of at most an eighth of
// that (4 KiB to 64 KiB), and room comes back a block at a time as the reader
// reads. Each text is handed to write(2) whole and in order; texts that fit
// together in PIPE_BUF bytes share one call, so that on a pipe an exit never
// cuts one of them; to a regular file, which takes a write whole, a block
// goes in one call. Memory: the queued bytes plus the block being written.
class OutputQueue {
 public:
  // Called under the queue's lock with each text just queued.
  using Hook = void (*)(std::string_view text);
  // Called by the writer thread, without the lock, once it writes again
  // after texts were dropped, with the lines dropped since the last call.
  using DropReport = std::function<void(uint64_t lines)>;

  OutputQueue(int fd, size_t max_queued, DropReport report = {});
  // Writes what is queued, then stops the thread.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void Write(std::string_view text, Hook hook = nullptr);
  // Waits at most `wait` for room; once such a wait has run out, later ones
  // give up at once until the writer takes a block. False when the text was
  // dropped (counted by its lines; nothing is counted after Close).
  bool TryWrite(std::string_view text, std::chrono::milliseconds wait, Hook hook = nullptr);
  // Lines dropped by TryWrite so far.
  uint64_t DroppedLines();
  // A new bound for the bytes that may wait.
  void SetMaxQueued(size_t max_queued);
  // Waits until everything queued before the call is written; gives up after
  // `stall` without a byte written or after `limit` in all. True when written.
  bool Flush(std::chrono::milliseconds stall, std::chrono::milliseconds limit);
  // Takes no more text (later Writes wait for ever), then flushes.
  bool Close(std::chrono::milliseconds stall, std::chrono::milliseconds limit);

 private:
  struct Block {
    std::string text;
    std::vector<size_t> ends;  // end offset of each text
  };

  void Queue(std::unique_lock<std::mutex>& lock, std::string_view text, Hook hook);
  bool HasRoom(size_t size) const { return queued_ == 0 || queued_ + size <= max_queued_; }
  void Run();
  void WriteBlock(const Block& block);
  void WriteFully(const char* data, size_t size);
  void Done(size_t bytes);

  const int fd_;
  const bool regular_file_;
  bool failSaid_ = false;  // the writer's: a failed write was reported
  size_t max_queued_;
  const size_t block_size_;
  std::mutex mu_;
  std::condition_variable queued_cv_;    // text queued, or stopping
  std::condition_variable room_cv_;      // a block was taken by the writer
  std::condition_variable progress_cv_;  // bytes written
  std::deque<Block> blocks_;
  std::vector<Block> spare_;  // written blocks, kept for their capacity
  size_t queued_ = 0;         // bytes in blocks_
  uint64_t queued_total_ = 0;
  uint64_t done_total_ = 0;  // written, or dropped on a write error
  bool closed_ = false;
  bool stalled_ = false;  // a bounded wait ran out since the writer last took a block
  uint64_t dropped_lines_ = 0;
  uint64_t unreported_lines_ = 0;
  const DropReport report_;
  bool stopping_ = false;
  std::thread writer_;  // last: started once the rest is ready
};

}  // namespace comm
