#pragma once
// A kit script as one unit: its process and every descendant. `kill_process_tree` ends them all,
// `process_tree_cpu_time` adds up the processor time they have used.
//
// The root must not have been collected yet (its `platform::Process` not released), so that its id, which is
// also its process group's id, still names it. Descendants are found by their parent ids; each is signalled
// only while it is still the process that was listed (same id and start), so an id that was reused is never
// hit. Both functions are free of shared state and may run on any thread at the same time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/process.hpp"

namespace launcher {

// The ids of root and all its descendants in the list: root first, then breadth first. A process that is its
// own parent, or that was already taken, is skipped, so the walk always ends.
std::vector<std::uint32_t> process_tree_of(std::span<const platform::ProcessEntry> list, std::uint32_t root);

// Ends the process and all its descendants, and returns once the signals are sent. Reports nothing.
void kill_process_tree(std::uint32_t pid);

// User plus system time of the tree so far, members of the root's process group included (they are the tree's
// even after the root has ended); none when no process of it could be read.
std::optional<std::chrono::nanoseconds> process_tree_cpu_time(std::uint32_t pid);

// The load of a tree between two readings taken `elapsed` apart, in per cent of one processor (may exceed
// 100): -1 when a reading is missing, 0 when no time passed or the total went down.
double cpu_load_percent(const std::optional<std::chrono::nanoseconds>& previous,
                        const std::optional<std::chrono::nanoseconds>& current, std::chrono::nanoseconds elapsed);

}  // namespace launcher
