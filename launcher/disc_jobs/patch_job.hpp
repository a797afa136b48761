#pragma once
// The ISO patch: the quick test of a patch file the player picks (does its xdelta3/VCDIFF header hold anything
// the decoder refuses), and the job that writes a patched copy beside the player's ISO (never changing it),
// checks the copy with the disc-image check and ends with one "iso-patch-done" event.
//
// The copy is written under the output's ".part" name and takes its final name only after the patch applied
// completely and the check accepted the copy; cancel, failure or a killed process leave nothing under it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "disc/xdelta/xdelta_error.hpp"
#include "launcher/core/records.hpp"
#include "launcher/disc_jobs/disc_check.hpp"
#include "platform/disk_space.hpp"

namespace launcher {

// Free space needed beside the ISO on top of its own size.
inline constexpr std::uint64_t patch_space_margin_bytes = 268435456;

// None when the patch can be offered for applying.
std::optional<PatchErrorKind> check_patch_file(const std::filesystem::path& patch);
// The job's error kind for a patch the disc library refused.
PatchErrorKind classify_patch_error(disc::XdeltaError::Kind kind);
// "{patch stem}.iso" beside the ISO (or "{iso stem} (patched).iso" for a patch without a usable stem), numbered
// " (2)", " (3)", ... while the name is taken, is held by a running disc job or is the ISO itself.
std::filesystem::path patched_output_path(const std::filesystem::path& iso, const std::filesystem::path& patch);

struct PatchJob {
  std::string iso;  // as the interface sent them
  std::string patch;
  CancelFlag cancel;
  EventSink emit;
  // Empties the job slot; called once, just before "iso-patch-done".
  std::function<void()> release;
  const platform::DiskSpace* space = &platform::system_disk_space();
  DiscReference reference;
};

// The job thread's body: never throws, always ends with `release` and then one "iso-patch-done".
void iso_patch_job(const PatchJob& job);

}  // namespace launcher
