#pragma once
namespace common {
// Logical processors available to the process; at least 1.
unsigned processor_count();
}  // namespace common
