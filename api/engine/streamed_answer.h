#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/engine/socket.h"

namespace api::engine {

// An answer sent while it is written: its parts are added by the handler
// thread that runs the chain and written by the connection's event loop.
// The adder waits while parts pile up, for kMostWait in all; past it the
// rest waits in memory, as a whole answer does, so that clients that read
// slowly cannot hold the handler pool.
class StreamedAnswer {
 public:
  // Parts that may wait to be written, the one being written included.
  static constexpr size_t kInFlight = 2;
  static constexpr auto kMostWait = std::chrono::seconds(2);

  struct Part {
    std::string head;  // the status line and fields, with the first part
    std::string data;
    bool last = false;  // ends the answer
    bool cut = false;   // ends it unfinished, after the parts before it: no data
  };

  // For the next answer.
  void Reset();

  // ---- the handler thread ----
  // Whether the first part (with the head) has been added.
  bool HeadAdded() const { return head_added_; }
  // Adds piece as the next part, with the head when it is the first one
  // (keep: whether the connection serves another request after it). False
  // when the answer can no longer be sent: cancelled, failed, or `stopped`
  // (looked at now and then while waiting) says so.
  bool Add(std::string piece, std::optional<std::string> head, bool keep, bool cancelled,
           const std::function<bool()>& stopped);

  // ---- the event loop ----
  // After the chain: the last part, or when broken the cut that follows the
  // parts still waiting; false (nothing more to write) when failed, or when
  // broken with no part waiting.
  bool AddLast(std::string data, bool broken);
  // The part to write next; null while one is being written, when none
  // waits, or when the answer failed. It stays put until Written.
  const Part* NextToWrite();
  struct Written {
    bool last;  // the answer is complete
    bool keep;  // the connection serves another request
  };
  // The part being written has gone, or failed.
  Written Done(bool failed);
  // The orderly stop: the answer fails unless `claim` (called under the
  // lock) says the chain has it already.
  enum class Cut { kChainHasIt, kNotBegun, kBegun };
  Cut Fail(const std::function<bool()>& claim);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Part> parts_;  // the first one is being written
  bool failed_ = false;
  bool head_added_ = false;
  bool keep_ = false;
  Clock::duration waited_{};  // by the adder, for this answer
  bool writing_ = false;      // the event loop's only
};

}  // namespace api::engine
