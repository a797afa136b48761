#include "generators/vu1/vu1_extend.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "generators/hashes.hpp"

namespace gen {

namespace {

constexpr std::size_t WORD = 8;

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct PieceKeyHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
    return std::hash<std::uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
  }
};
using PieceKey = std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t, PieceKeyHash>;

struct Run {
  std::uint64_t capture_offset;
  std::uint64_t elf_offset;
  std::uint64_t length;
};

// The run that starts at position: the longest match among the candidates, the lowest ELF offset on a tie.
Run longest_run(std::span<const std::uint8_t> capture, std::size_t position, std::span<const std::uint8_t> elf,
                const std::vector<std::uint64_t>& candidates) {
  if (position == VU1_IMAGE_BYTES - WORD) return {position, candidates.front(), WORD};
  Run best{position, candidates.front(), 0};
  for (const std::uint64_t c : candidates) {
    std::uint64_t length = WORD;
    while (position + length + WORD <= VU1_IMAGE_BYTES && c + length + WORD <= elf.size() &&
           std::memcmp(capture.data() + position + length, elf.data() + c + length, WORD) == 0)
      length += WORD;
    if (length > best.length) best = {position, c, length};
  }
  return best;
}

// The runs that make up a capture, or none when some non-zero word of it is nowhere in the ELF.
std::optional<std::vector<Run>> cut_capture(
    std::span<const std::uint8_t> capture, std::span<const std::uint8_t> elf,
    const std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& elf_words) {
  std::vector<Run> runs;
  std::size_t position = 0;
  while (position < VU1_IMAGE_BYTES) {
    const std::uint64_t word = load_word(capture.data() + position);
    if (word == 0) {
      position += WORD;
      continue;
    }
    const auto found = elf_words.find(word);
    if (found == elf_words.end()) return std::nullopt;
    runs.push_back(longest_run(capture, position, elf, found->second));
    position += runs.back().length;
  }
  return runs;
}

}  // namespace

ExtendResult extend_vu1_manifest(std::span<const std::uint8_t> elf, const Vu1Manifest& manifest,
                                 std::span<const Vu1Image> captures) {
  ExtendResult result;

  // Pieces listed twice are merged; every image keeps its place and is renumbered.
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::uint64_t> first_number;
  std::vector<std::uint64_t> renumber(manifest.pieces.size());
  for (std::size_t i = 0; i < manifest.pieces.size(); ++i) {
    const auto& p = manifest.pieces[i];
    auto [it, fresh] = first_number.try_emplace({p.offset, p.length, p.digest}, result.pieces.size());
    if (fresh) result.pieces.push_back(p);
    renumber[i] = it->second;
  }
  result.duplicates_removed = manifest.pieces.size() - result.pieces.size();
  result.images.reserve(manifest.images.size());
  for (const auto& image : manifest.images) {
    ManifestImage renumbered = image;
    for (auto& e : renumbered)
      if (e.piece < renumber.size()) e.piece = renumber[e.piece];
    result.images.push_back(std::move(renumbered));
  }

  // What the manifest already rebuilds, by content name.
  std::unordered_set<std::uint64_t> covered;
  {
    const auto valid = vu1_piece_validity(elf, manifest.pieces);
    for (const auto& image : manifest.images)
      if (vu1_image_valid(image, manifest.pieces, valid))
        covered.insert(content_hash64(build_vu1_image(image, manifest.pieces, elf)));
  }
  // Uncovered captures once each, in ascending order of name.
  std::map<std::uint64_t, const Vu1Image*> uncovered;
  for (const auto& capture : captures) {
    const std::uint64_t name = content_hash64(capture);
    if (!covered.contains(name)) uncovered.try_emplace(name, &capture);
  }
  result.not_covered = uncovered.size();

  // The ELF words that some uncovered capture holds, each with its ascending 8-aligned offsets.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> elf_words;
  for (const auto& [name, capture] : uncovered)
    for (std::size_t p = 0; p < VU1_IMAGE_BYTES; p += WORD)
      if (const std::uint64_t w = load_word(capture->data() + p)) elf_words.try_emplace(w);
  if (!elf_words.empty())
    for (std::uint64_t p = 0; p + WORD <= elf.size(); p += WORD) {
      const auto found = elf_words.find(load_word(elf.data() + p));
      if (found != elf_words.end()) found->second.push_back(p);
    }
  std::erase_if(elf_words, [](const auto& entry) { return entry.second.empty(); });

  // Only pieces whose digest matches this ELF may be reused: the manifest's images are all valid, but a piece
  // that no image uses may carry a wrong digest, and an image built on it could never be rebuilt.
  PieceKey piece_key;
  const auto reusable = vu1_piece_validity(elf, result.pieces);
  for (std::size_t i = 0; i < result.pieces.size(); ++i)
    if (reusable[i]) piece_key[{result.pieces[i].offset, result.pieces[i].length}] = i;

  for (const auto& [name, capture] : uncovered) {
    const auto runs = cut_capture(*capture, elf, elf_words);
    if (!runs) continue;
    ManifestImage image;
    image.reserve(runs->size());
    for (const Run& run : *runs) {
      auto [it, fresh] = piece_key.try_emplace({run.elf_offset, run.length}, result.pieces.size());
      if (fresh)
        result.pieces.push_back({run.elf_offset, run.length, blake2b64_hex(elf.subspan(run.elf_offset, run.length))});
      image.push_back({run.capture_offset, it->second});
    }
    result.images.push_back(std::move(image));
    ++result.rebuilt;
  }
  return result;
}

}  // namespace gen
