#include "platform/webview/pool.hpp"

#include <algorithm>

namespace platform::webview {

TaskPool::TaskPool(std::size_t initial_threads, std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::min(initial_threads, max_threads_); ++i) add_thread_locked();
}

TaskPool::~TaskPool() { stop(); }

void TaskPool::add_thread_locked() {
  threads_.emplace_back([this] { work(); });
  ids_.push_back(threads_.back().get_id());
}

bool TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_.size() < max_threads_) add_thread_locked();
  wake_.notify_one();
  return true;
}

bool TaskPool::on_pool_thread() const {
  std::lock_guard lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before taking the lock again
    lock.lock();
  }
}

void TaskPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    ids_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads) {
    // A pool thread that ends up stopping its own pool (its task held the last reference) cannot join
    // itself; it is already on its way out.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

}  // namespace platform::webview
