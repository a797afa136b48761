#pragma once
// The save slots of the game on a PS2 memory-card image (Mcd001.ps2), read without writing it and without
// checking its ECC. The reader never reports an error: whatever it cannot read gives fewer slots, or none.
// One call takes one snapshot of the file (a single whole read), so a card the game is writing meanwhile gives
// what that snapshot holds. Calls share nothing and may run at the same time.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "launcher/game/save_records.hpp"

namespace launcher {

// The folder and file names of the game's saves on the card.
inline constexpr std::string_view card_save_name = "BASCUS-91204QorValen";

// The slots of the card file at path; empty when it cannot be read.
std::vector<SaveSlot> read_card_slots(const std::filesystem::path& path);
// The slots of a card file's bytes (8,650,752 bytes with their spare areas).
std::vector<SaveSlot> parse_card_slots(std::span<const std::uint8_t> file);

// The card's clock is Japan time: the 8 time bytes of a directory entry as Unix seconds, 0 when the month or
// the day is out of range.
std::int64_t card_time_to_unix(std::span<const std::uint8_t, 8> time);

}  // namespace launcher
