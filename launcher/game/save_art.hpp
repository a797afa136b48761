#pragma once
// The save-point art of the saves page: place names, difficulty names and small pictures of save points, read
// from the game's own data on the player's disc (an ISO image or the extracted files beside the ELF). Nothing is
// ever reported: what cannot be read gives less art.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace launcher {

struct SaveArt {
  std::map<std::uint16_t, std::string> places;
  std::vector<std::string> difficulties;
  std::map<std::uint16_t, std::string> thumbnails;  // "data:image/png;base64,..."
  bool operator==(const SaveArt&) const = default;
};

common::json::Value save_art_json(const SaveArt& art);

SaveArt load_save_art(std::string_view elf, std::string_view iso, const std::vector<std::uint16_t>& points);
SaveArt decode_save_art(std::span<const std::uint8_t> base_wad, std::optional<std::span<const std::uint8_t>> rest_wad,
                        const std::vector<std::uint16_t>& points);

}  // namespace launcher
