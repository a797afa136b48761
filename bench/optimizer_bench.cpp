// The optimizer under load, for bench/optimizer.sh:
//   optimizer_bench tick <game folder>      one decision with a cold capture-count cache, then one with a warm
//                                           one, in milliseconds
//   optimizer_bench lock <game> <script>    runs the script as an optimize run and, while its output streams,
//                                           calls the optimizer from another thread as the commands do; prints
//                                           the longest call and the number of calls
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "launcher/optimizer/optimizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int tick(const std::string& game) {
  launcher::Optimizer optimizer;
  optimizer.configure(game, true, false, UINT32_MAX);  // nothing pending: the tick only counts and decides
  auto start = Clock::now();
  optimizer.tick();
  double cold = ms_since(start);
  start = Clock::now();
  optimizer.tick();
  double warm = ms_since(start);
  std::printf("tick: %u captures, cold %.2f ms, cached %.3f ms\n", optimizer.take_snapshot().captured, cold, warm);
  return 0;
}

int lock(const std::string& game, const std::string& script, const std::string& log) {
  launcher::Optimizer optimizer;
  optimizer.connect(log, {}, {});
  optimizer.set_script(std::filesystem::path(script));
  optimizer.configure(game, true, false, 0);
  if (!optimizer.start_rebuild()) {
    std::fputs("the run did not start\n", stderr);
    return 1;
  }
  double longest = 0;
  long calls = 0;
  while (optimizer.state().childPid) {
    auto start = Clock::now();
    (void)optimizer.take_snapshot();
    longest = std::max(longest, ms_since(start));
    ++calls;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::printf("lock: longest command call %.3f ms over %ld calls while the run streamed\n", longest, calls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tick" && argc == 3) return tick(argv[2]);
  if (mode == "lock" && argc == 5) return lock(argv[2], argv[3], argv[4]);
  std::fputs("usage: optimizer_bench tick <game> | lock <game> <script> <log>\n", stderr);
  return 2;
}
