#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "comm/error.h"
#include "comm/time.h"
#include "log/writer.h"

namespace logging {

// The service's log file settings.
inline constexpr int64_t kLogFileMaxSize = int64_t{128} << 20;
inline constexpr int kLogFileMaxBackups = 30;
inline constexpr std::chrono::hours kLogFileMaxAge{7 * 24};

// A log file that is opened at the first write and, before a write that would
// make a non-empty file reach max_size bytes or more, moved aside to
// "<name>-<UTC 2006-01-02T15-04-05.000><ext>" and started anew. After opening
// or rotating, rotated files beyond the max_backups newest and those older
// than max_age (by the time in their names) are deleted in the background.
class RotatingFile : public Writer {
 public:
  // An empty filename means "<program>.log" in the temporary directory.
  RotatingFile(std::string filename, int64_t max_size, int max_backups = kLogFileMaxBackups,
               std::chrono::hours max_age = kLogFileMaxAge);
  ~RotatingFile() override;  // finishes a pending clean-up, then closes
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  comm::Error Write(std::string_view data) override;
  const std::string& Filename() const { return filename_; }

  // The rotated name of the file at time t.
  std::string BackupName(const comm::Time& t) const;

 private:
  bool FitsBelow(int64_t size, int64_t write_len) const;
  comm::Error OpenExistingOrNew(size_t write_len);
  comm::Error OpenNew();
  void RequestCleanup();
  void CleanupLoop();
  void Cleanup();

  const std::string filename_;
  const std::string dir_, prefix_, ext_;
  const int64_t max_size_;
  const int max_backups_;
  const std::chrono::hours max_age_;

  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_wanted_ = false;
  bool stopping_ = false;
  std::thread cleaner_;
};

}  // namespace logging
