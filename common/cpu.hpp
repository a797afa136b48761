#pragma once
namespace common {
// Logical processors available to the process; at least 1.
unsigned processor_count();
// Whether the processor reports SSE4.1 (always false on processors of another family).
bool processor_has_sse41();
}  // namespace common
