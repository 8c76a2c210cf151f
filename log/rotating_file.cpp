/*
 * Appends log lines to a file, moves the file aside under a time-stamped name before it grows too
 * large, and deletes old rotated files. Write runs under mu_, which guards fd_ and size_, and
 * opens or rotates the file first when needed. Deletion happens on a separate thread that
 * RequestCleanup starts and wakes; the two sides share only the flags under cleanup_mu_. Rotated
 * names are the only record of a backup's age: BackupName writes the stamp and ParseStamp reads it
 * back, so their formats must change together.
 */
#include "log/rotating_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "comm/output.h"

namespace logging {
namespace {

std::string ResolveName(std::string filename) {
  if (!filename.empty()) return filename;
  // With ec the lookup reports failure instead of throwing, for example when TMPDIR names no
  // directory.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / (std::string(program_invocation_short_name) + ".log")).string();
}

std::string DirOf(const std::string& name) {
  std::string dir = std::filesystem::path(name).parent_path().string();
  // A bare name such as "app.log" has no parent path; "." keeps the later stat and opendir calls
  // working.
  return dir.empty() ? "." : dir;
}

std::string BaseOf(const std::string& name) { return std::filesystem::path(name).filename().string(); }

// The extension of a base name: from its last ".", or empty.
std::string ExtOf(const std::string& base) {
  // "app.tar.gz" gives ".gz". A name like ".log" is all extension, which leaves an empty prefix.
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

std::string SysError(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

comm::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return comm::Error(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // The parent of "/" is "/" itself, so the comparison ends the recursion at the root.
  if (!parent.empty() && parent != dir) {
    if (comm::Error err = MkdirAll(parent, mode)) return err;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return comm::Error(SysError("mkdir", dir, errno));
  return {};
}

constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

// The time in a rotated name, read in UTC; false when the text is no stamp.
bool ParseStamp(std::string_view s, comm::Time& out) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kStampLen) return false;
  for (size_t i = 0; i < kStampLen; ++i) {
    // A 'd' in the shape stands for a digit; any other character must match itself.
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
  // The last three digits are milliseconds, so "123" becomes 123000000 ns.
  out = comm::Time::FromCivil(num(0, 4), mo, d, h, mi, se, int64_t{num(20, 3)} * 1000000);
  return true;
}

}  // namespace

// Members are initialised in the order of their declaration, so filename_ must stay declared
// before the parts cut from it. "logs/app.log" gives dir_ "logs", prefix_ "app" and ext_ ".log".
RotatingFile::RotatingFile(std::string filename, int64_t max_size, int max_backups, std::chrono::hours max_age)
    : filename_(ResolveName(std::move(filename))),
      dir_(DirOf(filename_)),
      prefix_(BaseOf(filename_).substr(0, BaseOf(filename_).size() - ExtOf(BaseOf(filename_)).size())),
      ext_(ExtOf(BaseOf(filename_))),
      max_size_(max_size),
      max_backups_(max_backups),
      max_age_(max_age) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(cleanup_mu_);
    // Set under the lock so that the cleaner cannot miss it between testing its condition and
    // going to sleep. The thread must be joined before the members it uses go away.
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const comm::Time& t) const {
  comm::Time::Civil c = t.UTC().CivilFields();
  char stamp[40];
  // The fixed widths make a stamp of kStampLen characters, which Cleanup relies on. The division
  // cuts rather than rounds: 7999999 ns gives "007".
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, t.Nanos() / 1000000);
  return (std::filesystem::path(dir_) / (prefix_ + "-" + stamp + ext_)).string();
}

comm::Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  auto len = static_cast<int64_t>(data.size());
  // A line that is too long is refused whole, before any file is opened or rotated.
  if (len > max_size_) {
    return comm::Error(comm::Sprintf("write length %lld exceeds maximum file size %lld", static_cast<long long>(len),
                                     static_cast<long long>(max_size_)));
  }
  if (fd_ < 0) {
    if (comm::Error err = OpenExistingOrNew(data.size())) return err;
  } else if (!FitsBelow(size_, len)) {
    if (comm::Error err = OpenNew()) return err;
    RequestCleanup();
  }
  // write may take only part of the data, so the rest is sent again. If a later round fails, the
  // part already written stays in the file and is counted in size_.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return comm::Error(SysError("write", filename_, errno));
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

comm::Error RotatingFile::OpenExistingOrNew(size_t write_len) {
  RequestCleanup();
  struct stat st {};
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return comm::Error("error getting log file info: " + SysError("stat", filename_, errno));
  }
  if (!FitsBelow(st.st_size, static_cast<int64_t>(write_len))) return OpenNew();
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be opened for appending is moved aside instead: renaming needs rights on
  // the directory, not on the file.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// A line goes into a file only when the file stays below the maximum; an
// empty file takes any line that is not refused.
bool RotatingFile::FitsBelow(int64_t size, int64_t write_len) const {
  // With a maximum of 100 and 90 bytes in the file, 9 more fit but 10 cause a rotation. A line of
  // exactly 100 bytes can only go into an empty file.
  return size == 0 || size + write_len < max_size_;
}

// Moves an existing file aside and starts an empty one with its mode.
comm::Error RotatingFile::OpenNew() {
  if (comm::Error err = MkdirAll(dir_, 0744)) return err.Wrap("can't make directories for new logfile");
  mode_t mode = 0644;
  struct stat st {};
  bool replaced = ::stat(filename_.c_str(), &st) == 0;
  if (replaced) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite each other.
    comm::Time t = comm::Time::Now();
    std::string backup = BackupName(t);
    while (::access(backup.c_str(), F_OK) == 0) {
      t = t.Add(std::chrono::milliseconds(1));
      backup = BackupName(t);
    }
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return comm::Error("can't rename log file: " + SysError("rename", filename_, errno));
    }
  }
  // Closing waits until the rename has worked: after a failed rename fd_ and size_ are unchanged,
  // and the next write tries to rotate again.
  if (fd_ >= 0) {
    ::close(fd_);
    // If the open below fails, -1 sends the next Write through OpenExistingOrNew rather than to a
    // closed descriptor.
    fd_ = -1;
  }
  int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return comm::Error("can't open new logfile: " + SysError("open", filename_, errno));
  // The umask cuts the mode given to open: 0666 under umask 022 would end as 0644. This restores
  // the full mode of the replaced file.
  if (replaced) ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return {};
}

// Write calls this with mu_ held, so the lock order is mu_, then cleanup_mu_. The cleaner never
// takes mu_, which rules out a deadlock. Requests made during a pass merge into one flag.
void RotatingFile::RequestCleanup() {
  std::lock_guard lock(cleanup_mu_);
  cleanup_wanted_ = true;
  if (!cleaner_.joinable()) cleaner_ = std::thread([this] { CleanupLoop(); });
  cleanup_cv_.notify_all();
}

void RotatingFile::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.wait(lock, [&] { return cleanup_wanted_ || stopping_; });
    if (cleanup_wanted_) {
      // Cleared before the pass, so that a request arriving meanwhile leads to another one. The
      // lock is released for the pass to keep writers from waiting on the directory scan.
      cleanup_wanted_ = false;
      lock.unlock();
      Cleanup();
      lock.lock();
      // Going back to the wait tests cleanup_wanted_ before stopping_, so a request still pending
      // at shutdown is carried out.
      continue;
    }
    if (stopping_) return;
  }
}

// Runs without a lock, which works because it reads only const members.
void RotatingFile::Cleanup() {
  struct Backup {
    std::string path;
    comm::Time time;
  };
  std::vector<Backup> backups;
  DIR* dir = ::opendir(dir_.c_str());
  if (!dir) return;
  std::string head = prefix_ + "-";
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // The length test comes first and keeps both comparisons within the name. For "app.log" a
    // backup has 4 + 23 + 4 = 31 characters, so backups of "app-web.log", with 35, are passed
    // over.
    if (name.size() != head.size() + kStampLen + ext_.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - ext_.size(), ext_.size(), ext_) != 0)
      continue;
    comm::Time t;
    if (!ParseStamp(std::string_view(name).substr(head.size(), kStampLen), t)) continue;
    std::string path = (std::filesystem::path(dir_) / name).string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link or directory with a matching name is left
    // alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back({std::move(path), t});
  }
  ::closedir(dir);
  // Newest first, so that index i is the number of backups sorted ahead of this one.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  comm::Time cutoff = comm::Time::Now().Add(-std::chrono::duration_cast<comm::Duration>(max_age_));
  for (size_t i = 0; i < backups.size(); ++i) {
    // With a limit of 30, indexes 0 to 29 stay and 30 onwards go. A limit of zero or less turns
    // this test off, as it does for the age.
    bool surplus = max_backups_ > 0 && i >= static_cast<size_t>(max_backups_);
    bool old = max_age_.count() > 0 && backups[i].time < cutoff;
    if (surplus || old) ::unlink(backups[i].path.c_str());
  }
}

}  // namespace logging
