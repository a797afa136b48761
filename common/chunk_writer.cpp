/*
 * Circulates a fixed set of buffers between two threads. The caller fills current_, hand_over
 * moves it to full_ and waits for a replacement from spare_, and run takes the oldest full one,
 * gives it to the sink and returns it to spare_. mutex_ guards both queues and the error while the
 * thread runs; current_ belongs to the caller alone.
 */
#include "common/chunk_writer.hpp"

#include <algorithm>

namespace common {

ChunkWriter::ChunkWriter(Sink sink, std::size_t chunk_bytes, std::size_t chunks)
    : sink_(std::move(sink)), chunk_bytes_(chunk_bytes) {
  // Counting starts at 1 because current_ is one of the chunks: 3 gives two spares, and anything
  // below 2 still gives one.
  for (std::size_t i = 1; i < std::max<std::size_t>(chunks, 2); ++i) spare_.emplace_back().reserve(chunk_bytes_);
  current_.reserve(chunk_bytes_);
}

void ChunkWriter::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

std::error_code ChunkWriter::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), chunk_bytes_ - current_.size());
    current_.insert(current_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (current_.size() == chunk_bytes_)
      if (auto ec = hand_over()) return ec;
  }
  return {};
}

std::error_code ChunkWriter::finish() {
  if (!current_.empty()) (void)hand_over();
  if (!thread_.joinable()) return error_;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
  closing_ = false;  // a later start() writes again
  return error_;
}

std::error_code ChunkWriter::hand_over() {
  if (!thread_.joinable()) {
    if (!error_) error_ = sink_(current_);
    current_.clear();
    return error_;
  }
  std::unique_lock lock(mutex_);
  if (error_) return error_;
  full_.push_back(std::move(current_));
  cv_.notify_all();
  cv_.wait(lock, [&] { return !spare_.empty() || error_; });
  if (error_) return error_;
  current_ = std::move(spare_.back());
  spare_.pop_back();
  current_.clear();
  return {};
}

void ChunkWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return !full_.empty() || closing_; });
    // Closing ends the thread only once the queue is empty, so chunks queued before finish are
    // still handled.
    if (full_.empty()) return;
    std::vector<std::uint8_t> chunk = std::move(full_.front());
    full_.pop_front();
    const bool failed = static_cast<bool>(error_);
    // The sink runs unlocked, so the caller can queue a chunk meanwhile.
    lock.unlock();
    std::error_code ec = failed ? std::error_code() : sink_(chunk);
    lock.lock();
    if (ec && !error_) error_ = ec;
    spare_.push_back(std::move(chunk));
    cv_.notify_all();
  }
}

}  // namespace common
