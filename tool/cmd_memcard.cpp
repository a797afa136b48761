/*
 * Formats a memory card image, or checks one and counts its pages with a bad ECC. The card's path
 * is used twice: converted for file access, and as typed in messages.
 */
#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "common/files.hpp"
#include "disc/memcard/memcard.hpp"
#include "tool/commands.hpp"

namespace tool {

CommandOutcome mc_format_command(const std::string& card) {
  if (auto r = disc::mc_format(common::path_from_utf8(card), card); !r) return common::error_text(r.error());
  fmt::print(stdout, "[mc-format] formatted 8 MB card written to {}\n", card);
  std::fflush(stdout);
  return common::exit_code(0);
}

CommandOutcome mc_check_command(const std::string& card) {
  const auto path = common::path_from_utf8(card);
  // A file of the wrong size is refused by its size alone, before anything is read.
  auto bytes = common::read_file(path, disc::kCardImageSize);
  std::expected<disc::CardCheck, std::string> check;
  if (!bytes) {
    // The size is asked for only to word the message for an oversized file. Other read errors, or
    // a size that cannot be had, are reported as path errors, which exit_status turns into status
    // 2.
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    if (bytes.error() != std::errc::file_too_large || size_error)
      return common::error_text(common::path_error_text(card, bytes.error()));
    check = std::unexpected(disc::card_size_error(size));
  } else {
    check = disc::mc_check(*bytes);
  }
  if (!check) {
    fmt::print(stderr, "[mc-check] {}: {}\n", card, check.error());
    return common::exit_code(1);
  }
  fmt::print(stdout, "[mc-check] {}: {}, {} page(s) with a bad ECC\n", card,
             check->formatted ? "formatted" : "blank (the game can format it)", check->bad_pages.size());
  std::fflush(stdout);
  // A blank card with no bad pages ends with 0; a single bad page gives 1.
  return common::exit_code(check->bad_pages.empty() ? 0 : 1);
}

}  // namespace tool
