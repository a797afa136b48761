// The memory-card check and the saves page's slot reader over damaged cards. A card is 8 MiB, far more than an
// input: the input is laid over a card that holds the game's save folder with three slots, from the byte its
// first two bytes name (in the first 256 pages, where the superblock, the FAT and the save folder lie). The
// check must count bad pages or refuse, the reader must give at most four slots; neither may crash or run away.
// Both also see the input itself as a whole card, which only the size checks stop.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "disc/memcard/memcard.hpp"
#include "launcher/game/card_slots.hpp"
#include "launcher/game/tests/card_writer.hpp"

namespace {

constexpr std::size_t window_pages = 256;

std::vector<std::uint8_t> card_with_saves() {
  saves_test::CardWriter w;
  const disc::CardTimestamp when{0, 0, 9, 1, 3, 2005};
  w.add_game({saves_test::Slot{0, 0xCAFEBAD1, 3600.5f, 12, 1}, saves_test::Slot{7, 0xCAFEBAD1, 10.0f, 3, 2},
              std::nullopt, saves_test::Slot{2, 0xCAFEBAD1, 1.0f, 40, 3}},
             {{0, saves_test::CardWriter::data_file("Harbour")},
              {7, saves_test::CardWriter::data_file("ABCDEFGHIJKLMNOPQRS")},
              {2, saves_test::CardWriter::data_file("x", 20)}},
             when);
  // Past the window the pages read as never written (spare bytes all 0xFF), so that the check spends its time
  // on the pages an input can reach rather than on recomputing the ECC of 8 MiB per input.
  for (std::size_t page = window_pages; page < disc::kCardPages; ++page)
    std::fill_n(w.file.begin() + page * disc::kCardPageSize + disc::kCardPageData,
                disc::kCardPageSize - disc::kCardPageData, std::uint8_t{0xFF});
  return std::move(w.file);
}

void check_card(std::span<const std::uint8_t> card) {
  if (auto check = disc::mc_check(card)) {
    if (check->bad_pages.size() > disc::kCardPages || !std::ranges::is_sorted(check->bad_pages)) __builtin_trap();
  }
  if (launcher::parse_card_slots(card).size() > 4) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> pristine = card_with_saves();
  static std::vector<std::uint8_t> card = pristine;
  constexpr std::size_t window = window_pages * disc::kCardPageSize;

  check_card({data, size});
  if (size < 2) return 0;
  const std::size_t at = (data[0] | std::size_t{data[1]} << 8) % window;
  const std::size_t n = std::min(size - 2, card.size() - at);
  std::copy_n(data + 2, n, card.begin() + at);
  check_card(card);
  std::copy_n(pristine.begin() + at, n, card.begin() + at);
  return 0;
}
