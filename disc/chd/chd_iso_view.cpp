/*
 * Answers reads at ISO offsets by mapping each offset to a place in the image's raw data, decoding
 * the hunk that holds it and copying from that hunk. open() checks the image and gives the view
 * its own reader. read_at() then advances piece by piece, going back to the decoder only when the
 * hunk number changes.
 */
#include "disc/chd/chd_iso_view.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace disc {

namespace {

constexpr std::uint64_t kSectorBytes = 2048;

}  // namespace

std::expected<ChdIsoView, ChdError> ChdIsoView::open(const std::filesystem::path& path) {
  auto image = open_chd(path);
  if (!image) return std::unexpected(image.error());
  auto reader = new_chd_reader(std::make_shared<const ChdImage>(std::move(*image)));
  if (!reader) return std::unexpected(reader.error());
  return ChdIsoView(std::move(*reader));
}

std::expected<std::size_t, std::error_code> ChdIsoView::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  const ChdImage& image = *reader_.image;
  const std::uint64_t total = image.summary.iso_bytes;
  const std::uint64_t hunk_bytes = image.summary.hunk_bytes;
  if (offset >= total) return 0;
  // Clamping against total - offset, not adding out.size() to offset, keeps the sum from
  // overflowing.
  const std::uint64_t end = offset + std::min<std::uint64_t>(out.size(), total - offset);
  std::size_t done = 0;
  for (std::uint64_t b = offset; b < end;) {
    // A CD's sectors lie apart, one to a frame: one sector at a time; other images up to a hunk's end.
    const std::uint64_t piece = image.is_cd ? kSectorBytes : hunk_bytes;
    // The next multiple of piece after b: on a CD, b = 3000 stops at 4096, because the next
    // sector's bytes do not follow directly in the raw data.
    const std::uint64_t piece_end = std::min((b / piece + 1) * piece, end);
    const std::uint64_t raw = iso_byte_position(image, b);
    const auto hunk = static_cast<std::uint32_t>(raw / hunk_bytes);
    const std::uint64_t at = raw % hunk_bytes;
    if (cached_ != hunk) {
      // Forgotten before decoding, since a failed decode leaves hunk_ undefined and a later read
      // must not take it for a good hunk.
      cached_.reset();
      hunk_.resize(static_cast<std::size_t>(hunk_bytes));
      if (auto decoded = read_hunk(reader_, hunk, hunk_); !decoded) {
        failure_ = std::move(decoded.error());
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
      }
      cached_ = hunk;
    }
    const std::uint64_t n = std::min(piece_end - b, hunk_bytes - at);
    std::memcpy(out.data() + done, hunk_.data() + at, static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
    b += n;
  }
  return done;
}

}  // namespace disc
