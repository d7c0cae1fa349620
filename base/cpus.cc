/*
 * Asks the scheduler first and the standard library second, and settles for 1 when neither
 * answers.
 */
#include "base/cpus.h"

#include <sched.h>

#include <thread>

namespace base {

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace base
