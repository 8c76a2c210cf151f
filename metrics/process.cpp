/*
 * Reads the process's own figures from /proc and from system calls, and wraps each in a metric
 * family of one value. ProcessFamilies() gathers everything anew at each call and keeps nothing
 * between calls. The CPU, memory, thread and start-time figures all hang on one read of the stat
 * line and are left out together when that fails.
 */
#include "metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>

namespace metrics {
namespace {

struct Stat {
  // Set only when field 24, the last one wanted, has been reached; a short line leaves it false.
  bool ok = false;
  // Times are in clock ticks, with the start counted from boot; the resident size below is in
  // pages. ProcessFamilies() converts them.
  double utime_ticks = 0, stime_ticks = 0, start_ticks = 0;
  double threads = 0, vsize = 0, rss_pages = 0;
};

// /proc/self/stat: the fields after the command name, which is in
// parentheses and may hold spaces.
Stat ReadStat() {
  Stat s;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return s;
  // The last parenthesis is the one that ends the name, since the name may itself hold one: in "7
  // (a) b) S 1" the fields start at S.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return s;
  // Skips the parenthesis and the space after it.
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  // Field 3 (state) is the first here; utime is field 14.
  for (int n = 3; fields >> f; ++n) {
    // Field 3 is a letter, so it is not parsed as a number.
    double v = n == 3 ? 0 : std::strtod(f.c_str(), nullptr);
    switch (n) {
      case 14: s.utime_ticks = v; break;
      case 15: s.stime_ticks = v; break;
      case 20: s.threads = v; break;
      case 22: s.start_ticks = v; break;
      case 23: s.vsize = v; break;
      case 24: s.rss_pages = v; s.ok = true; break;
      default: break;
    }
    // The break inside the switch leaves only the switch; this one ends the loop.
    if (n == 24) break;
  }
  return s;
}

// Seconds since the epoch at boot ("btime" of /proc/stat), 0 when unknown.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Drops the rest of the line, so that only the first word of each line is compared with the
    // key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

double OpenFds() {
  std::error_code ec;
  double n = 0;
  // The error_code forms end the loop on a failure instead of throwing into the scrape.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n - 1;  // less the one this listing holds open
}

}  // namespace

// Any type other than Counter is written to the gauge field, so pass only Counter or Gauge.
prometheus::MetricFamily OneValueFamily(const char* name, const char* help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily family{name, help, type, {prometheus::ClientMetric{}}};
  if (type == prometheus::MetricType::Counter) {
    family.metric[0].counter.value = value;
  } else {
    family.metric[0].gauge.value = value;
  }
  return family;
}

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  Stat s = ReadStat();
  // sysconf() returns -1 on failure; the check below keeps that, and zero, out of the divisions.
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (s.ok && ticks > 0) {
    double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // With 100 ticks a second, 250 user and 50 system ticks give 3 seconds.
    out.push_back(OneValueFamily("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                                 MetricType::Counter, (s.utime_ticks + s.stime_ticks) / ticks));
    out.push_back(OneValueFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                                 MetricType::Gauge, s.rss_pages * page));
    out.push_back(OneValueFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                                 s.vsize));
    out.push_back(OneValueFamily("process_threads", "Number of OS threads in the process.", MetricType::Gauge,
                                 s.threads));
    // The start is known only relative to boot, so without a boot time no date can be given. Boot
    // at 1000 and 500 ticks at 100 a second give 1005.
    if (double boot = BootTime(); boot > 0) {
      out.push_back(OneValueFamily("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                                   boot + s.start_ticks / ticks));
    }
  }
  out.push_back(OneValueFamily("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, OpenFds()));
  rlimit limit{};
  // An unlimited setting has no number to report, so the family is left out.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.push_back(OneValueFamily("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                                 static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace metrics
