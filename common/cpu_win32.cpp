#include <windows.h>

#include "common/cpu.hpp"

namespace common {
unsigned processor_count() {
  // All processor groups count: a machine with more than 64 logical processors has several.
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n > 0) return static_cast<unsigned>(n);
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}
}  // namespace common
