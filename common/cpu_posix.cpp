/*
 * Counts the processors in the calling thread's affinity mask, falling back to those online, then
 * to 1.
 */
#include "common/cpu.hpp"

#include <sched.h>
#include <unistd.h>

namespace common {
unsigned processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}
}  // namespace common
