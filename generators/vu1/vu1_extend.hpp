#pragma once
// Growing a vu1.manifest with captured VU1 images: each capture the manifest cannot rebuild yet is cut into
// runs of 8-byte words that also occur in the ELF at 8-aligned offsets; every run becomes a piece (reused when
// the manifest already has one of that offset and length) and the capture a new image of those pieces.
//
// The ELF is indexed once: only its words that occur in some uncovered capture are kept, each with the
// ascending list of its offsets, so the work grows with the captures and the ELF, not with their product.
#include <cstdint>
#include <span>
#include <vector>

#include "generators/vu1/vu1_manifest.hpp"

namespace gen {

struct ExtendResult {
  std::vector<ManifestPiece> pieces;  // the old pieces without duplicates, then the new ones
  std::vector<ManifestImage> images;  // the old images renumbered, then one per rebuilt capture
  std::size_t not_covered = 0;        // distinct captures that no image of the manifest rebuilds
  std::size_t rebuilt = 0;            // of those, the ones the ELF holds wholly
  std::size_t duplicates_removed = 0;
};

// The manifest must be one whose images are all valid for this ELF (the command refuses others first).
// Captures are 16 KiB each; their order does not matter.
ExtendResult extend_vu1_manifest(std::span<const std::uint8_t> elf, const Vu1Manifest& manifest,
                                 std::span<const Vu1Image> captures);

}  // namespace gen
