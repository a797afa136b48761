#include "launcher/install/process_tree.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace launcher {

namespace {

// Stopping the tree first keeps it from growing while it is walked; a few rounds catch processes that were
// being started during the previous one.
constexpr int stop_rounds = 8;

}  // namespace

std::vector<std::uint32_t> process_tree_of(std::span<const platform::ProcessEntry> list, std::uint32_t root) {
  std::unordered_multimap<std::uint32_t, std::uint32_t> children;
  for (const platform::ProcessEntry& e : list)
    if (e.parent != e.pid) children.emplace(e.parent, e.pid);
  std::vector<std::uint32_t> tree{root};
  std::unordered_set<std::uint32_t> seen{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    std::vector<std::uint32_t> found;
    for (auto it = first; it != last; ++it) found.push_back(it->second);
    std::sort(found.begin(), found.end());  // the multimap's order is unspecified; keep the walk repeatable
    for (std::uint32_t c : found)
      if (seen.insert(c).second) tree.push_back(c);
  }
  return tree;
}

void kill_process_tree(std::uint32_t pid) {
  if (pid <= 1) return;
  // entries by pid, as they were when each was stopped
  std::unordered_map<std::uint32_t, platform::ProcessEntry> held;
  std::optional<std::uint32_t> group;
  for (int round = 0; round < stop_rounds; ++round) {
    auto list = platform::list_processes();
    if (!list) break;
    std::unordered_map<std::uint32_t, const platform::ProcessEntry*> by_pid;
    for (const platform::ProcessEntry& e : *list) by_pid.emplace(e.pid, &e);
    if (round == 0) {
      auto root = by_pid.find(pid);
      if (root == by_pid.end()) break;  // no such process: nothing to do
      if (root->second->group == pid) group = pid;
    }
    bool grew = false;
    for (std::uint32_t p : process_tree_of(*list, pid)) {
      auto e = by_pid.find(p);
      if (e == by_pid.end() || held.contains(p)) continue;
      if (platform::signal_listed_process(*e->second, platform::Signal::stop)) {
        held.emplace(p, *e->second);
        grew = true;
      }
    }
    if (group) platform::signal_process_group(*group, platform::Signal::stop);
    if (!grew && round > 0) break;
  }
  if (group) platform::signal_process_group(*group, platform::Signal::kill);
  for (const auto& [p, e] : held) (void)platform::signal_listed_process(e, platform::Signal::kill);
}

std::optional<std::chrono::nanoseconds> process_tree_cpu_time(std::uint32_t pid) {
  auto list = platform::list_processes();
  if (!list) return std::nullopt;
  std::vector<std::uint32_t> tree = process_tree_of(*list, pid);
  std::unordered_set<std::uint32_t> members(tree.begin(), tree.end());
  std::chrono::nanoseconds total{0};
  bool any = false;
  // Once the root has ended its children name another parent; those still in the root's process group are
  // still the script's work.
  for (const platform::ProcessEntry& e : *list)
    if (members.contains(e.pid) || e.group == pid) {
      total += e.cpu;
      any = true;
    }
  if (!any) return std::nullopt;
  return total;
}

double cpu_load_percent(const std::optional<std::chrono::nanoseconds>& previous,
                        const std::optional<std::chrono::nanoseconds>& current, std::chrono::nanoseconds elapsed) {
  if (!previous || !current) return -1.0;
  if (elapsed.count() <= 0 || *current < *previous) return 0.0;
  return std::chrono::duration<double>(*current - *previous).count() / std::chrono::duration<double>(elapsed).count() *
         100.0;
}

}  // namespace launcher
