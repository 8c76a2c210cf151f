// The cores this process may run on, for tests whose load scales with them.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

inline int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}
