/*
 * Extracts the ISO from a CHD with several decoding threads and checks it against the image's
 * SHA-1 digests. Workers claim batches of hunks, decode them in whatever order they finish and
 * post them as Messages in Shared; the calling thread restores the order, hashes the raw data and
 * passes the ISO's part of it to a writer thread. A window of batches ahead of the last one
 * written limits memory. The output grows under a temporary name and gets its real name only after
 * the checks. An early return stops and joins the workers through a destructor.
 */
#include "disc/chd/chd_extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/chunk_writer.hpp"
#include "common/files.hpp"
#include "disc/chd/chd_reader.hpp"
#include "disc/hash/sha1.hpp"

namespace disc {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kProgressStep = 512 * kMiB;
constexpr std::size_t kWriteBuffer = 4 * kMiB;
constexpr std::uint32_t kBatchHunks = 32;
// Batches are cut to about this size when hunks are large, and all batches in flight (decoding, queued or
// waiting for their turn) stay within kInFlightBytes, whatever the hunk size.
constexpr std::uint64_t kBatchBytesTarget = 8 * kMiB;
constexpr std::uint64_t kInFlightBytes = 256 * kMiB;

// "writing the ISO: {}" with the temporary file's path and the system's text ("writing the ISO: x.iso.part: No
// space left on device").
ChdError iso_write_error(const std::filesystem::path& temp, const std::error_code& error) {
  return {ChdError::Kind::write,
          fmt::format("writing the ISO: {}", common::path_error_text(common::path_to_utf8(temp), error))};
}

ChdError cancelled() { return {ChdError::Kind::cancelled, "cancelled"}; }

// Carries either a decoded batch or an error. `failed` is looked at first, so errors that belong
// to no batch can use batch number 0.
struct Message {
  std::uint64_t batch = 0;
  std::vector<std::uint8_t> data;
  ChdError error;
  bool failed = false;
};

// The fields before next_batch are set before any worker starts and only read afterwards, so they
// need no lock. Those after the condition variables are guarded by `mutex`.
struct Shared {
  std::shared_ptr<const ChdImage> image;
  std::uint32_t batch_hunks = kBatchHunks;
  std::uint64_t batch_count = 0;
  std::uint64_t window = 1;
  std::atomic<std::uint64_t> next_batch{0};

  std::mutex mutex;
  std::condition_variable work_cv;    // workers wait here for room in the window
  std::condition_variable result_cv;  // the writer waits here for results
  std::uint64_t batches_written = 0;
  bool stop = false;
  // Zero together with an empty `results` means that no further result can arrive.
  unsigned live_workers = 0;
  unsigned waiting_workers = 0;  // workers inside work_cv.wait: only then is a wake-up needed
  std::deque<Message> results;
  // Buffers of batches already written, handed back to the workers to save allocations.
  std::vector<std::vector<std::uint8_t>> spare_buffers;
};

void send(Shared& shared, Message message) {
  {
    std::lock_guard lock(shared.mutex);
    shared.results.push_back(std::move(message));
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  shared.result_cv.notify_one();
}

void decode_batches(Shared& shared) {
  // Each worker has a reader of its own, since decoder state must not be shared between threads;
  // only the image is common to all.
  auto reader = new_chd_reader(shared.image);
  if (!reader) {
    send(shared, Message{0, {}, reader.error(), true});
    return;
  }
  const ChdImage& image = *shared.image;
  const std::uint64_t hunk_bytes = image.summary.hunk_bytes;
  const std::uint64_t hunk_count = image.summary.hunk_count;
  for (;;) {
    // The number is claimed before the wait for room. Claims ascend and the window is at least 1,
    // so the batch the writer needs next is never itself held back by the window.
    std::uint64_t b = shared.next_batch.fetch_add(1);
    if (b >= shared.batch_count) return;
    std::vector<std::uint8_t> buffer;
    {
      std::unique_lock lock(shared.mutex);
      ++shared.waiting_workers;
      // With 5 batches written and a window of 12, batches 5 to 16 may be decoded and batch 17
      // waits.
      shared.work_cv.wait(lock, [&] { return shared.stop || b < shared.batches_written + shared.window; });
      --shared.waiting_workers;
      if (shared.stop) return;
      if (!shared.spare_buffers.empty()) {
        buffer = std::move(shared.spare_buffers.back());
        shared.spare_buffers.pop_back();
      }
    }
    std::uint64_t first = b * shared.batch_hunks;
    // The last batch may be short: with 100 hunks in batches of 32, batch 3 covers hunks 96 to 99.
    std::uint64_t last = std::min(first + shared.batch_hunks, hunk_count);
    // A reused buffer still holds bytes of an earlier batch, so each slice relies on its hunk
    // being filled to the end.
    buffer.resize((last - first) * hunk_bytes);
    Message message{b, {}, {}, false};
    for (std::uint64_t h = first; h < last; ++h) {
      auto slice = std::span(buffer).subspan((h - first) * hunk_bytes, hunk_bytes);
      if (auto r = read_hunk(*reader, static_cast<std::uint32_t>(h), slice); !r) {
        message.failed = true;
        message.error = std::move(r.error());
        break;
      }
    }
    if (!message.failed) message.data = std::move(buffer);
    send(shared, std::move(message));
  }
}

// The body of each worker thread: decodes batches until none is left or the writer says stop.
void chd_decode_worker(Shared& shared) {
  try {
    // An exception that leaves a thread's function ends the process, so running out of memory is
    // turned into a message instead.
    decode_batches(shared);
  } catch (const std::bad_alloc&) {
    send(shared, Message{0, {}, chd_damaged_error("a batch of hunks does not fit in memory"), true});
  }
  {
    // Comes after the worker's last send, so when the writer sees the count at zero every result
    // is already queued.
    std::lock_guard lock(shared.mutex);
    --shared.live_workers;
  }
  shared.result_cv.notify_one();
}

std::expected<ChdExtracted, ChdError> extract(const std::filesystem::path& chd, const std::filesystem::path& output,
                                              const ChdExtractOptions& options) {
  const std::string output_text = common::path_to_utf8(output);
  const auto part = common::part_path(output);
  // "x.iso.part x.iso" or a hard link to the CHD must not truncate it.
  if (common::output_hits_input(output, part, chd))
    return std::unexpected(ChdError{ChdError::Kind::write, "the output must be a new file, not the CHD"});

  auto opened = open_chd(chd);
  if (!opened) return std::unexpected(opened.error());
  // The readers of all workers share this one image and cannot change it.
  auto image = std::make_shared<const ChdImage>(std::move(*opened));
  const ChdSummary& summary = image->summary;
  const std::uint64_t total = summary.iso_bytes;

  auto created = common::AtomicOutput::create(output, part);
  if (!created)
    return std::unexpected(ChdError{
        ChdError::Kind::write, common::path_error_text(common::path_to_utf8(created.error().path), created.error())});
  common::AtomicOutput& out = *created;  // removed again on any early return

  // A true result from the callback asks for cancellation; without a callback the extraction is
  // never cancelled.
  auto report = [&](ChdProgressPoint point, std::uint64_t done) {
    return options.report ? options.report(point, done, total) : false;
  };

  Shared shared;
  shared.image = image;
  const std::uint64_t hunk_bytes = summary.hunk_bytes;
  // Hunks of 19584 bytes would allow 428 per batch and are held to 32, hunks of 1 MiB give 8, and
  // hunks of 16 MiB give 0, raised to 1.
  shared.batch_hunks =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kBatchBytesTarget / hunk_bytes, 1, kBatchHunks));
  const std::uint64_t batch_bytes = shared.batch_hunks * hunk_bytes;
  shared.batch_count = (std::uint64_t(summary.hunk_count) + shared.batch_hunks - 1) / shared.batch_hunks;
  const unsigned workers =
      chd_worker_count(options.processors ? options.processors : std::thread::hardware_concurrency());
  // Four batches per worker unless the memory limit is lower: with 16 MiB batches and 7 workers,
  // 28 is cut to 16.
  shared.window = std::clamp<std::uint64_t>(kInFlightBytes / batch_bytes, 1, std::uint64_t(4) * workers);

  if (report(ChdProgressPoint::started, 0)) return std::unexpected(cancelled());

  // The ISO's bytes go out in 4 MiB chunks written by a thread of its own, so that copying into the file
  // overlaps with hashing and gathering the next chunk; at most three chunks exist.
  common::ChunkWriter writer([&out](std::span<const std::uint8_t> chunk) { return out.write(chunk); }, kWriteBuffer, 3);
  std::vector<std::thread> threads;
  // `stop` is set under the mutex so that a worker between testing its condition and falling
  // asleep cannot miss it. A second call finds no threads and does nothing harmful.
  auto stop_and_join = [&] {
    {
      std::lock_guard lock(shared.mutex);
      shared.stop = true;
    }
    shared.work_cv.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  };
  // Declared after `shared`, `writer` and `threads`, so on any return it runs before they are
  // destroyed. The workers use `shared`, and destroying a thread that is not joined ends the
  // process.
  struct Joiner {
    decltype(stop_and_join)& f;
    ~Joiner() { f(); }
  } joiner{stop_and_join};

  const unsigned started = static_cast<unsigned>(std::min<std::uint64_t>(workers, shared.batch_count));
  threads.reserve(started);
  try {
    writer.start();
    for (unsigned i = 0; i < started; ++i) {
      {
        // Counted before the thread exists: a quick worker could otherwise lower the count before
        // it was raised. The handler below takes the count back if the start fails.
        std::lock_guard lock(shared.mutex);
        ++shared.live_workers;
      }
      try {
        threads.emplace_back(chd_decode_worker, std::ref(shared));
      } catch (...) {
        std::lock_guard lock(shared.mutex);
        --shared.live_workers;
        throw;
      }
    }
  } catch (const std::system_error& e) {
    return std::unexpected(
        ChdError{ChdError::Kind::system, fmt::format("could not start a decoding thread: {}", e.code().message())});
  }

  Sha1 raw_sha1;
  // Batches that arrived ahead of their turn, by number. The window bounds how many there can be.
  std::map<std::uint64_t, std::vector<std::uint8_t>> waiting;
  std::uint64_t next_write = 0;
  // Limits hashing and output to the logical size, leaving out the padding of the last hunk:
  // 100000 bytes in hunks of 4096 fill 25 hunks, and the final 2400 bytes are dropped.
  std::uint64_t raw_left = summary.logical_bytes;
  std::uint64_t raw_consumed = 0;
  std::uint64_t iso_written = 0;
  std::deque<Message> inbox;
  while (next_write < shared.batch_count) {
    {
      std::unique_lock lock(shared.mutex);
      shared.result_cv.wait(lock, [&] { return !shared.results.empty() || shared.live_workers == 0; });
      // Batches are still missing but no worker is left to deliver them, so waiting again would
      // never end.
      if (shared.results.empty()) return std::unexpected(chd_damaged_error("a worker stopped"));
      // Takes the whole queue at once, so the workers are locked out only for a swap.
      inbox.swap(shared.results);
    }
    for (auto& m : inbox) {
      if (m.failed) return std::unexpected(std::move(m.error));
      waiting.emplace(m.batch, std::move(m.data));
    }
    inbox.clear();
    // Writes as far as the sequence has no gap: with 3, 4 and 6 present and 3 due, it writes 3 and
    // 4 and stops at 5.
    for (auto it = waiting.find(next_write); it != waiting.end(); it = waiting.find(next_write)) {
      std::vector<std::uint8_t> batch = std::move(it->second);
      waiting.erase(it);
      const std::uint64_t n = std::min<std::uint64_t>(batch.size(), raw_left);
      // The digest covers the raw data, which for a CD means whole frames including those left out
      // of the ISO. It depends on the order, so it is computed here and not in the workers.
      sha1_update(raw_sha1, std::span(batch.data(), static_cast<std::size_t>(n)));
      raw_left -= n;
      std::error_code ec;
      if (image->is_cd) {
        // Frame numbers run on across batches, which counts on each batch holding whole frames.
        const std::uint64_t first_frame = raw_consumed / chd_frame_bytes;
        const std::uint64_t frames = n / chd_frame_bytes;
        const std::uint64_t lo = image->data_first_frame, hi = image->data_first_frame + image->data_frames;
        for (std::uint64_t i = 0; i < frames && !ec; ++i) {
          const std::uint64_t k = first_frame + i;
          if (k < lo || k >= hi) continue;
          // Only 2048 bytes of each data frame belong to the ISO; data_offset says where in the
          // frame they start.
          ec = writer.write(std::span(batch.data() + i * chd_frame_bytes + image->data_offset, 2048));
          iso_written += 2048;
        }
      } else {
        ec = writer.write(std::span(batch.data(), static_cast<std::size_t>(n)));
        iso_written += n;
      }
      if (ec) return std::unexpected(iso_write_error(part, ec));
      raw_consumed += n;
      ++next_write;
      bool wake = false;
      {
        std::lock_guard lock(shared.mutex);
        ++shared.batches_written;
        shared.spare_buffers.push_back(std::move(batch));
        wake = shared.waiting_workers > 0;
      }
      // Wakes all of them because each waits for its own batch number; a single wake-up could
      // reach a worker whose batch is still outside the window.
      if (wake) shared.work_cv.notify_all();
      if (report(ChdProgressPoint::batch_written, std::min(iso_written, total))) return std::unexpected(cancelled());
    }
  }
  stop_and_join();

  // The last chunks are written only now, so their errors appear here, and the file must be
  // complete before it is synced.
  if (auto ec = writer.finish()) return std::unexpected(iso_write_error(part, ec));
  const Sha1Digest raw_digest = sha1_finish(raw_sha1);
  // An uncompressed image may carry no digests at all (both fields zero, as the reference tool writes them):
  // there is nothing to compare then, and refusing it would refuse a sound image.
  const bool no_digests = image->codec_tags[0] == 0 && summary.raw_sha1 == Sha1Digest{} && summary.sha1 == Sha1Digest{};
  if (!no_digests) {
    if (raw_digest != summary.raw_sha1) return std::unexpected(chd_damaged_error("its data does not match its SHA-1"));
    std::vector<ChdMetadataHash> hashes = image->metadata_hashes;
    // The overall digest covers the raw digest followed by the metadata hashes in sorted order, so
    // the order in which the image lists them does not matter.
    std::sort(hashes.begin(), hashes.end());
    Sha1 overall;
    sha1_update(overall, raw_digest);
    for (const auto& h : hashes) sha1_update(overall, h);
    if (sha1_finish(overall) != summary.sha1)
      return std::unexpected(chd_damaged_error("its metadata does not match its SHA-1"));
  }
  // The result is ignored: from this point a request to cancel has no effect.
  report(ChdProgressPoint::verified, total);

  // The data goes to disk before the move, so the final name does not appear ahead of the
  // contents.
  if (auto ec = common::sync_file(out.temp_path())) return std::unexpected(iso_write_error(part, ec));
  // From here on the data is verified: a failed move leaves it in the .part file.
  if (auto ec = out.commit_unsynced_keep_on_failure())
    return std::unexpected(ChdError{ChdError::Kind::write, common::path_error_text(output_text, ec)});
  return ChdExtracted{summary, iso_written, !no_digests};
}

}  // namespace

std::expected<ChdExtracted, ChdError> extract_chd_to_iso(const std::filesystem::path& chd,
                                                         const std::filesystem::path& output,
                                                         const ChdExtractOptions& options) {
  try {
    return extract(chd, output, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(chd_damaged_error("its hunks do not fit in memory"));
  }
}

// Leaves one processor for the calling thread: 4 processors give 3 workers, 32 give the maximum of
// 16. An unknown count of 0 is treated as 2 and gives 1.
unsigned chd_worker_count(unsigned processors) {
  if (processors == 0) processors = 2;
  if (processors <= 2) return 1;
  return std::min(processors - 1, 16u);
}

namespace {

void print_chd_progress(std::uint64_t& threshold, std::uint64_t done, std::uint64_t total) {
  if (done != total && done < threshold) return;
  std::fprintf(stdout, "[chd] %llu / %llu MiB\n", static_cast<unsigned long long>(done / kMiB),
               static_cast<unsigned long long>(total / kMiB));
  std::fflush(stdout);
  // The next step counts from the amount just printed, not from multiples of 512: after a line at
  // 530 MiB the next comes at 1042 MiB or at the end.
  threshold = done + kProgressStep;
}

}  // namespace

// The returned function keeps a reference to `threshold`, which must outlive it.
ChdProgressReport console_chd_progress(std::uint64_t& threshold) {
  return [&threshold](ChdProgressPoint point, std::uint64_t done, std::uint64_t total) {
    switch (point) {
      case ChdProgressPoint::started:
        // A zero threshold means that nothing was printed yet. With any other value the opening
        // line is left out and the threshold carries over, unless the total is 0.
        if (total == 0 || threshold == 0) {
          std::fprintf(stdout, "[chd] 0 / %llu MiB\n", static_cast<unsigned long long>(total / kMiB));
          std::fflush(stdout);
          threshold = kProgressStep;
        }
        break;
      case ChdProgressPoint::batch_written:
      case ChdProgressPoint::verified: print_chd_progress(threshold, done, total); break;
    }
    return false;
  };
}

}  // namespace disc
