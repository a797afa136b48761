#pragma once
// The CHD-to-ISO conversion: the plan the setup wizard shows before anything is written (output name, size,
// free space, an accepted ISO already beside the CHD), and the job that writes the ISO with the disc library's
// parallel extractor on a thread of its own, reports progress and ends with one "iso-chd-done" event.
//
// The ISO is written under the output's ".part" name and takes its final name only once the CHD's digests
// matched and the disc-image check accepted the written image; cancel, failure or a killed process never leave
// a file under the final name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "disc/chd/chd.hpp"
#include "launcher/core/records.hpp"
#include "launcher/disc_jobs/disc_check.hpp"
#include "platform/disk_space.hpp"

namespace launcher {

struct ChdPlan {
  std::string output;
  double isoGb = 0;
  double freeGb = 0;
  bool enoughSpace = false;
  bool existing = false;
};

QOR_DESCRIBE(ChdPlan, output, isoGb, freeGb, enoughSpace, existing);

inline json::Value chd_plan_json(const ChdPlan& plan) { return to_json(plan); }

// Free space needed beside the CHD on top of the ISO itself, in GiB.
inline constexpr double chd_space_margin_gb = 0.25;

// The plan, or the `chd_error_kind` of a CHD that cannot be read.
std::expected<ChdPlan, std::string> plan_chd_conversion(
    const std::filesystem::path& chd, const platform::DiskSpace& space = platform::system_disk_space(),
    const DiscReference& reference = {});

// "{stem}.iso" beside the CHD, else "{stem} ({n}).iso" for n = 2, 3, ... : the first name nothing exists under
// and no running disc job holds.
std::filesystem::path free_iso_output_path(const std::filesystem::path& chd);

// The job's error kind for a CHD the disc library refused: "cancelled", "damaged", "unreadable" or "write".
std::string_view chd_error_kind(disc::ChdError::Kind kind);

struct ChdJob {
  std::string chd;  // as the interface sent it
  CancelFlag cancel;
  EventSink emit;
  // Empties the job slot; called once, just before "iso-chd-done".
  std::function<void()> release;
  const platform::DiskSpace* space = &platform::system_disk_space();
  DiscReference reference;
  unsigned processors = 0;  // for the extractor's worker count; 0 asks the system
};

// The job thread's body: never throws, always ends with `release` and then one "iso-chd-done".
void chd_to_iso_job(const ChdJob& job);

}  // namespace launcher
