#pragma once
// A task pool: a fixed number of workers, or a growable pool that adds a thread whenever every thread is busy
// (up to a limit). Tasks must not throw; stop() finishes the queued tasks, then joins every thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::webview {

class TaskPool {
 public:
  TaskPool(std::size_t initial_threads, std::size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when the pool has stopped (the task is dropped).
  bool submit(std::function<void()> task);
  void stop();
  bool on_pool_thread() const;

 private:
  void work();
  void add_thread_locked();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::webview
