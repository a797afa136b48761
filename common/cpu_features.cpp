// The processor's feature report is the same instruction on every system, so one implementation serves all.
#include "common/cpu.hpp"

namespace common {
bool processor_has_sse41() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}
bool processor_has_avx512dq() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#else
  return false;
#endif
}
}  // namespace common
