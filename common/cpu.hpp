#pragma once
namespace common {
// Logical processors available to the process; at least 1.
unsigned processor_count();
// Whether the processor reports SSE4.1 (always false on processors of another family).
bool processor_has_sse41();
// Whether the processor and the system give 512-bit vectors with 64-bit multiplication (AVX-512 F and DQ).
bool processor_has_avx512dq();
}  // namespace common
