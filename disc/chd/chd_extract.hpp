#pragma once
// Writes the ISO view of a CHD image to a new file, decoding on worker threads (one ChdReader each) while the
// calling thread puts the batches back in order, hashes the raw data and writes the ISO sectors. The output
// appears under its name only after every hunk's CRC and both SHA-1 digests matched; until then it grows under
// its ".part" name, which is removed on any failure.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "disc/chd/chd.hpp"

namespace disc {

enum class ChdProgressPoint {
  started,        // before any worker starts; done is 0
  batch_written,  // after each batch has been written; done is the ISO bytes written, at most total
  verified,       // after both digests matched; done is total
};

// Called on the extracting thread at each progress point with (done, total ISO bytes). Returning true stops
// the extraction with the error "cancelled" (of the kind cancelled) (tested at `started` and `batch_written` only).
using ChdProgressReport = std::function<bool(ChdProgressPoint point, std::uint64_t done, std::uint64_t total)>;

struct ChdExtracted {
  ChdSummary summary;
  std::uint64_t iso_bytes = 0;
  // False for an uncompressed image that carries no digests: its map has no hunk CRCs either, so the ISO was
  // written as stored and nothing in it could be verified.
  bool verified = true;
};

struct ChdExtractOptions {
  ChdProgressReport report;  // may be empty
  // Logical processors to size the worker pool from; 0 asks the standard library.
  unsigned processors = 0;
};

std::expected<ChdExtracted, ChdError> extract_chd_to_iso(const std::filesystem::path& chd,
                                                         const std::filesystem::path& output,
                                                         const ChdExtractOptions& options);

// The console tool's progress lines: "[chd] {} / {} MiB" at the start, at most once per 512 MiB written and
// when the total is reached. `threshold` is the caller's, started at 0.
ChdProgressReport console_chd_progress(std::uint64_t& threshold);

// Decoding threads for a machine reporting `processors` logical processors (0 counts as 2).
unsigned chd_worker_count(unsigned processors);

}  // namespace disc
