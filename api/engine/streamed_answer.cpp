#include "api/engine/streamed_answer.h"

namespace api::engine {

void StreamedAnswer::Reset() {
  std::lock_guard lock(mu_);
  parts_.clear();
  failed_ = false;
  head_added_ = false;
  keep_ = false;
  waited_ = {};
  writing_ = false;
}

bool StreamedAnswer::Add(std::string piece, std::optional<std::string> head, bool keep, bool cancelled,
                         const std::function<bool()>& stopped) {
  std::unique_lock lock(mu_);
  if (cancelled) failed_ = true;
  // A stopped server runs no more writes and wakes nobody: looked at now and then.
  while (parts_.size() >= kInFlight && !failed_ && waited_ < kMostWait) {
    if (stopped()) {
      failed_ = true;
      break;
    }
    const Clock::time_point began = Clock::now();
    cv_.wait_for(lock, std::chrono::milliseconds(100));
    waited_ += Clock::now() - began;
  }
  if (failed_) return false;
  Part& part = parts_.emplace_back();
  if (head && !head_added_) {
    head_added_ = true;
    keep_ = keep;
    part.head = std::move(*head);
  }
  part.data = std::move(piece);
  return true;
}

bool StreamedAnswer::AddLast(std::string data, bool broken) {
  std::lock_guard lock(mu_);
  if (failed_ || (broken && parts_.empty())) {
    failed_ = true;
    return false;
  }
  Part& part = parts_.emplace_back();
  if (broken) {
    part.cut = true;
  } else {
    part.data = std::move(data);
    part.last = true;
  }
  return true;
}

const StreamedAnswer::Part* StreamedAnswer::NextToWrite() {
  if (writing_) return nullptr;
  std::lock_guard lock(mu_);
  if (failed_ || parts_.empty()) return nullptr;
  writing_ = true;
  return &parts_.front();  // stays put while others are added behind it
}

StreamedAnswer::Written StreamedAnswer::Done(bool failed) {
  Written written{};
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    written = {parts_.front().last, keep_};
    parts_.pop_front();
    if (failed) failed_ = true;
  }
  cv_.notify_all();
  return written;
}

StreamedAnswer::Cut StreamedAnswer::Fail(const std::function<bool()>& claim) {
  Cut cut = Cut::kNotBegun;
  {
    std::lock_guard lock(mu_);
    if (!claim()) return Cut::kChainHasIt;
    failed_ = true;
    if (head_added_) cut = Cut::kBegun;
  }
  cv_.notify_all();
  return cut;
}

}  // namespace api::engine
