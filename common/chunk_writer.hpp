#pragma once
// A stream of bytes written out by a thread of its own, so that putting one chunk into the file overlaps with
// producing the next (decoding, receiving). The caller's bytes are gathered into chunks of a fixed size; each
// full chunk goes to the writing thread, which hands it to the sink. At most `chunks` chunks exist, so the
// memory stays at chunks × chunk_bytes: a caller that outruns the sink waits for a spare chunk.
//
// The sink's first error is kept: from then on write() and finish() answer it and nothing more reaches the
// sink. Without start() (or when the thread could not be started) each full chunk is written by the caller's
// thread, with the same results.
//
// Thread rules: write() and finish() are called from one thread; the sink runs on the writing thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace common {

class ChunkWriter {
 public:
  using Sink = std::function<std::error_code(std::span<const std::uint8_t>)>;

  ChunkWriter(Sink sink, std::size_t chunk_bytes, std::size_t chunks = 3);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter() { (void)finish(); }

  // Starts the writing thread (once; later calls do nothing); throws std::system_error when it cannot be
  // started.
  void start();
  std::error_code write(std::span<const std::uint8_t> bytes);
  // Writes what is left and ends the thread; the first error of the sink, if any.
  std::error_code finish();

 private:
  std::error_code hand_over();
  void run();

  Sink sink_;
  std::size_t chunk_bytes_;
  std::vector<std::uint8_t> current_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> full_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::error_code error_;
  bool closing_ = false;
};

}  // namespace common
